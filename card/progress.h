// How long work on a card shows its progress: the engine says when a phase begins ("dump", 16 sectors), how
// far it is, and when it ends; a front end draws it (the tool's bar) or passes it on (the C API's callback).
#pragma once

#include <string>

namespace quelt::card {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void Begin(const std::string &label, unsigned total) = 0;
    // `detail` follows the count ("3 of 16 sectors open").
    virtual void Update(unsigned done, const std::string &detail) = 0;
    virtual void End() = 0;
};

// One phase, from its construction to its end; does nothing without a sink.
class Progress {
public:
    Progress(ProgressSink *sink, const std::string &label, unsigned total) : sink_(sink)
    {
        if (sink_)
            sink_->Begin(label, total);
    }
    ~Progress()
    {
        if (sink_)
            sink_->End();
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Update(unsigned done, const std::string &detail = "")
    {
        if (sink_)
            sink_->Update(done, detail);
    }

private:
    ProgressSink *sink_;
};

}  // namespace quelt::card
