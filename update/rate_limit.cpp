#include "update/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace update {
namespace {

// libcurl's receive buffer may be 1 KiB to 16 KiB (its default).
constexpr long SMALLEST_PIECE = 1024;
constexpr long LARGEST_PIECE = 16 * 1024;

}  // namespace

TRateLimit::TRateLimit(unsigned long long bytesPerSecond, TClock::time_point now)
    : rate_(bytesPerSecond),
      burst_(std::max(static_cast<double>(bytesPerSecond) / 5, static_cast<double>(pieceSize()))),
      tokens_(burst_),
      last_(now) {}

long TRateLimit::pieceSize() const {
    // A twentieth of a second's bytes: a piece taken whole on an empty
    // bucket stays a small debt.
    return static_cast<long>(std::clamp<unsigned long long>(rate_ / 20, SMALLEST_PIECE, LARGEST_PIECE));
}

void TRateLimit::refill(TClock::time_point now) {
    if (now <= last_) {
        return;
    }
    const std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * static_cast<double>(rate_));
    last_ = now;
}

bool TRateLimit::take(size_t bytes) {
    if (tokens_ <= 0) {
        return false;
    }
    tokens_ -= static_cast<double>(bytes);
    return true;
}

int TRateLimit::millisecondsToWait() const {
    if (tokens_ > 0) {
        return 0;
    }
    // Until the bucket holds at least a byte again.
    const double seconds = (1 - tokens_) / static_cast<double>(rate_);
    return std::max(1, static_cast<int>(std::ceil(seconds * 1000)));
}

}  // namespace update
