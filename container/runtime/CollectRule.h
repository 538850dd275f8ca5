#pragma once
// A data collection rule handed in by the agent. The agent shares this layout:
// keep the members and their order.
#include <string>

struct _CollectRule {
    bool m_bHeartObj = false;     // the rule supplies the pod's heartbeat object id
    std::string m_strProduct;     // JSON "product"
    std::string m_strCheckKey;    // JSON "check_key"
    std::string m_strMatchKey;    // pod label or annotation key matched on
    std::string m_strMatchValue;  // required value; empty matches any value
    std::string m_strObjIdKey;    // key whose value is the object id
    std::string m_strObjId;       // object id (in a matched copy: the pod's value)
};
