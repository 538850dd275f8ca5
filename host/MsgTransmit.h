/*
 * Declares a message bus where handlers are registered under a type string and messages are sent
 * by type and target. SendMsgTo also takes a source. GetMsgTransmitInstance can return null, so
 * callers must check it before registering or sending.
 */
#pragma once
#include <string>

class IProtocolHandler {
public:
    virtual ~IProtocolHandler() = default;
    virtual void handler(const std::string& body) = 0;
};

class IMsgTransmit {
public:
    virtual ~IMsgTransmit() = default;
    virtual bool RegisterHandler(const std::string& type, IProtocolHandler* h) = 0;
    virtual void UnRegisterHandler(const std::string& type, IProtocolHandler* h) = 0;
    virtual bool SendMsg(const std::string& type, const std::string& body, const std::string& target,
                         int priority, int flag) = 0;
    virtual bool SendMsgTo(const std::string& source, const std::string& type,
                           const std::string& body, const std::string& target, int priority,
                           int flag) = 0;
};

// The agent's message bus, or null.
IMsgTransmit* GetMsgTransmitInstance();
