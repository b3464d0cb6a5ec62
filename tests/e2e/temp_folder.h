// A folder of one test's own under /tmp, named /tmp/STEM-XXXXXX, removed with
// all it holds when the object goes. Readable by every user (0755), so that a
// case may run a program in it as another user.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace e2e {

class TempFolder {
public:
    explicit TempFolder(const std::string& stem) {
        std::string pattern = "/tmp/" + stem + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path;  // empty when it could not be made
};

}  // namespace e2e
