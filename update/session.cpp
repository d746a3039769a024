#include "update/session.h"

#include "update/transfer_loop.h"

namespace update {

THttpSession::THttpSession() : loop_(std::make_unique<TTransferLoop>()) {}

THttpSession::~THttpSession() = default;

}  // namespace update
