/*
 * Creates the session's transfer loop with its rate limit, and counts the session in
 * LiveSessions() until its destruction.
 */
#include "update/session.h"

#include "update/late_setting.h"
#include "update/transfer_loop.h"

namespace update {

THttpSession::THttpSession(unsigned long long maxBytesPerSecond) : loop_(std::make_unique<TTransferLoop>()) {
    ++LiveSessions();
    loop_->limitRate(maxBytesPerSecond);
}

THttpSession::~THttpSession() {
    --LiveSessions();
}

}  // namespace update
