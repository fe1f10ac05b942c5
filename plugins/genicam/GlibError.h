#ifndef OSTREL_GENICAM_GLIBERROR_H
#define OSTREL_GENICAM_GLIBERROR_H

// The GError of Aravis's calls, owned.

#include <glib.h>
#include <string>

namespace Ostrel::Genicam {

/// A GError slot for a series of calls: the first error sticks (later ones are dropped), and
/// whatever it holds is freed with it.
class Error {
public:
    Error() = default;
    ~Error() {
        free(m_error);
        free(m_later);
    }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    GError** out() {
        if (m_error == nullptr) {
            return &m_error;
        }
        free(m_later);
        return &m_later;
    }
    explicit operator bool() const { return m_error != nullptr; }
    std::string message() const {
        return m_error != nullptr && m_error->message != nullptr ? m_error->message
                                                                 : "unknown error";
    }

private:
    static void free(GError*& error) {
        if (error != nullptr) {
            g_error_free(error);
            error = nullptr;
        }
    }
    GError* m_error = nullptr;
    GError* m_later = nullptr;
};

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_GLIBERROR_H
