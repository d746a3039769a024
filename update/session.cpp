#include "update/session.h"

#include "update/late_setting.h"
#include "update/transfer_loop.h"

namespace update {

THttpSession::THttpSession() : loop_(std::make_unique<TTransferLoop>()) {
    ++LiveSessions();
}

THttpSession::~THttpSession() {
    --LiveSessions();
}

}  // namespace update
