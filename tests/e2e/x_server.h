// A private X server (Xvfb) for one test, on a display number of its own, with
// DISPLAY pointing this process's clients at it; and xdotool for real input.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

class XServer {
public:
    bool start() {
        return startOn([](int attempt) { return 90 + int((getpid() + attempt * 7) % 400); });
    }
    // On the first display number of [first, first + count) that no server
    // holds (no /tmp/.X<n>-lock).
    bool startIn(int first, int count) {
        int next = first;
        return startOn([&](int) {
            while (next < first + count && access(lockFile(next).c_str(), F_OK) == 0) ++next;
            return next < first + count ? next++ : -1;
        });
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~XServer() { stop(); }

    int number = 0;

private:
    static std::string lockFile(int display) {
        return "/tmp/.X" + std::to_string(display) + "-lock";
    }

    // Tries the display numbers `pick` gives for attempts 0, 1, ... (a
    // negative number: none left) until a server starts on one.
    template <typename Pick>
    bool startOn(Pick pick) {
        for (int attempt = 0; attempt < 20 && pid <= 0; ++attempt) {
            number = pick(attempt);
            if (number < 0) return false;
            const std::string name = ":" + std::to_string(number);
            pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
                if (FILE* out = freopen("/dev/null", "w", stderr)) (void)out;
                execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                       "tcp", "-noreset", static_cast<char*>(nullptr));
                _exit(127);
            }
            for (int i = 0; i < 200; ++i) {
                if (Display* d = XOpenDisplay(name.c_str())) {
                    XCloseDisplay(d);
                    setenv("DISPLAY", name.c_str(), 1);
                    return true;
                }
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) break;  // that number was taken
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            stop();
        }
        return false;
    }

    pid_t pid = -1;
};

// Runs `xdotool ARGS...`, calling `pump` every few milliseconds until it ends,
// as a host keeps sending idle calls while the user works. True when xdotool
// succeeded.
inline bool xdotool(const std::vector<std::string>& arguments, const std::function<void()>& pump) {
    std::vector<std::string> all = {"xdotool"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        pump();
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

}  // namespace e2e
