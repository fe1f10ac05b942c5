#ifndef OSTREL_TESTS_RECORDING_RECORDERPROBE_H
#define OSTREL_TESTS_RECORDING_RECORDERPROBE_H

// The tests' hold on a recorder's writer: while a Hold lives, the writer takes no frame from
// the queue, so a test fills the queue exactly as far as it wants.

#include "Writer.h"

namespace Ostrel::Recording {

class RecorderProbe {
public:
    class Hold {
    public:
        explicit Hold(Recorder& recorder) : m_writer(*recorder.m_writer) { m_writer.hold(true); }
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void release() {
            if (m_held) {
                m_held = false;
                m_writer.hold(false);
            }
        }

    private:
        Recorder::Writer& m_writer;
        bool m_held = true;
    };
};

} // namespace Ostrel::Recording

#endif // OSTREL_TESTS_RECORDING_RECORDERPROBE_H
