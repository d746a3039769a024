#include "tests/support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace support {

namespace {

// Reads the descriptor to its end.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The current environment without HOME, plus HOME=`home` when it is given.
std::vector<std::string> EnvironmentWithHome(const char* home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "HOME=", 5) != 0) {
            environment.emplace_back(*entry);
        }
    }
    if (home != nullptr) {
        environment.push_back(std::string("HOME=") + home);
    }
    return environment;
}

TProcessResult Run(const std::string& program, std::vector<std::string> args, std::vector<std::string> environment) {
    // Everything the child needs is built here: between fork and exec only
    // async-signal-safe calls are allowed, and the test may run threads.
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(environment);

    // Standard error goes to a file so that neither stream can block the
    // child while the other one is read.
    TTempFolder scratch;
    const std::string errPath = scratch / "stderr";
    const int errFd = ::open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int outPipe[2];
    if (errFd < 0 || inFd < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot prepare the output of " + program);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("cannot start " + program);
    }
    if (child == 0) {
        ::dup2(inFd, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inFd);
    ::close(outPipe[1]);
    TProcessResult result;
    result.out = Drain(outPipe[0]);
    ::close(outPipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    ::lseek(errFd, 0, SEEK_SET);
    result.err = Drain(errFd);
    ::close(errFd);
    return result;
}

}  // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const char* home) {
    return Run(program, args, EnvironmentWithHome(home));
}

TProcessResult RunCommandLine(const std::string& commandLine) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return Run("/bin/sh", {"sh", "-c", commandLine}, environment);
}

}  // namespace support
