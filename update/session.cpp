#include "update/session.h"

#include "update/transfer_loop.h"

namespace update {

THttpSession::THttpSession(unsigned long long maxBytesPerSecond) : loop_(std::make_unique<TTransferLoop>()) {
    loop_->limitRate(maxBytesPerSecond);
}

THttpSession::~THttpSession() = default;

}  // namespace update
