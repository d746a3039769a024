#include "tests/update/run_server.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

const std::string PREFIX = "/launcher/";

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TRunServer::TRunServer(std::string root) : root_(std::move(root)), server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string path =
            request.path.starts_with(PREFIX) ? request.path.substr(PREFIX.size()) : request.path;
        std::optional<TRule> rule;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
            if (auto found = rules_.find(path); found != rules_.end()) rule = found->second;
        }
        std::optional<std::string> body;
        if (rule && rule->answer == TAnswer::REPLACE)
            body = rule->bytes;
        else if (request.path.starts_with(PREFIX) && path.find("..") == std::string::npos)
            body = ReadFile(root_ + request.path);
        if (rule && rule->answer == TAnswer::NOT_FOUND) body.reset();
        if (rule && rule->answer == TAnswer::CLOUDFLARE) {
            response.status = 403;
            response.set_header("cf-mitigated", "challenge");
            response.set_content("Just a moment...", "text/html");
            return;
        }
        if (!body) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        if (rule && rule->answer == TAnswer::BREAK_OFF) {
            const std::string data = *body;
            // Declines to go on after half the body, so the client sees a
            // 200 whose body stops short and a closed connection.
            response.set_content_provider(data.size(), "application/octet-stream",
                                          [data](size_t, size_t, httplib::DataSink& sink) {
                                              sink.write(data.data(), data.size() / 2);
                                              return false;
                                          });
            return;
        }
        if (rule && rule->answer == TAnswer::STALL) {
            const std::string data = *body;
            // A server that stops sending: the client waits on an open
            // connection until its own limits or the test give up.
            response.set_content_provider(data.size(), "application/octet-stream",
                                          [this, data](size_t, size_t, httplib::DataSink& sink) {
                                              sink.write(data.data(), data.size() / 2);
                                              while (!stopping_) {
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                              }
                                              return false;
                                          });
            return;
        }
        response.set_content(*body, "application/octet-stream");
    });
}

TRunServer::~TRunServer() {
    stop();
}

bool TRunServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running()) std::this_thread::yield();
    return true;
}

void TRunServer::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    server_->stop();
    thread_.join();
}

std::string TRunServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + PREFIX;
}

void TRunServer::answer(const std::string& path, TAnswer answer, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[path] = TRule{answer, bytes};
}

void TRunServer::clearAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

std::vector<std::string> TRunServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TRunServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}
