// A streamed file's packed bytes on their way from its transfer (the
// download-ahead's worker) to the run's unpacking, which reads them as they
// arrive. Bounded, so that memory does not grow with the file: a full pipe
// holds the transfer back until the run has read on.
//
// One writer thread (push, end) and one reader thread (pull); reset while
// neither uses it; abandon from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace update {

class TStreamPipe {
public:
    // A new attempt: empty and open.
    void reset();
    // Writer: waits while the pipe is full; false once the reader gave the
    // stream up.
    [[nodiscard]] bool push(const char* data, size_t length);
    // Writer, once the transfer ended: whether every byte came.
    void end(bool complete);
    // Reader: TPackedStream's contract (update/install_file.h): up to
    // `capacity` bytes, 0 at a complete end, -1 for a stream that broke off
    // or was given up.
    long long pull(char* buffer, unsigned long capacity);
    // Any thread: the reader reads no more; a waiting push returns.
    void abandon();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    size_t read_ = 0;
    bool ended_ = false;
    bool complete_ = false;
    bool abandoned_ = false;
};

}  // namespace update
