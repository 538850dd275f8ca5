#pragma once
// Process-wide objects of the agent and of the library: one instance per type,
// published in m_pInstance by whoever creates it.
namespace hlx_detail {}

template <class T>
class CSingleton {
public:
    static T* m_pInstance;
    static int m_nRef;

    // Creates the instance on first use (types with a default constructor only).
    static T* GetInstance()
    {
        if (m_pInstance == nullptr) {
            m_pInstance = new T();
        }
        ++m_nRef;
        return m_pInstance;
    }

    static void ReleaseInstance()
    {
        if (m_pInstance != nullptr && --m_nRef <= 0) {
            T* p = m_pInstance;
            m_pInstance = nullptr;
            m_nRef = 0;
            delete p;
        }
    }
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
int CSingleton<T>::m_nRef = 0;
