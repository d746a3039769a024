/*
 * Hands bytes from one writer to one reader through a string under one mutex. Bytes before read_
 * are already consumed: pull only moves read_ on, and push drops them before it appends.
 */
#include "update/stream_pipe.h"

#include <algorithm>
#include <cstring>

namespace update {
namespace {

constexpr size_t PIPE_BYTES = 4 * 1024 * 1024;

}  // namespace

void TStreamPipe::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
    read_ = 0;
    ended_ = false;
    complete_ = false;
    abandoned_ = false;
}

bool TStreamPipe::push(const char* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (length > 0) {
        changed_.wait(lock, [this] { return abandoned_ || bytes_.size() - read_ < PIPE_BYTES; });
        if (abandoned_) {
            return false;
        }
        // The wait counts unread bytes only, so the read ones must go before the room is computed.
        // With 4 MiB held and 1 MiB read, 3 MiB remain and a piece of up to 1 MiB fits.
        if (read_ > 0) {
            bytes_.erase(0, read_);
            read_ = 0;
        }
        const size_t piece = std::min(length, PIPE_BYTES - bytes_.size());
        bytes_.append(data, piece);
        data += piece;
        length -= piece;
        changed_.notify_all();
    }
    return true;
}

void TStreamPipe::end(bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    complete_ = complete;
    changed_.notify_all();
}

long long TStreamPipe::pull(char* buffer, unsigned long capacity) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || abandoned_ || read_ < bytes_.size(); });
    // Buffered bytes go out before the end is looked at, so a broken-off stream still yields what
    // arrived before it returns -1.
    if (read_ < bytes_.size()) {
        const size_t count = std::min<size_t>(capacity, bytes_.size() - read_);
        std::memcpy(buffer, bytes_.data() + read_, count);
        read_ += count;
        changed_.notify_all();
        return static_cast<long long>(count);
    }
    return ended_ && complete_ && !abandoned_ ? 0 : -1;
}

void TStreamPipe::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
}

}  // namespace update
