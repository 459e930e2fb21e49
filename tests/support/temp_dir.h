// A temporary folder of this test process's own: made with a unique name
// (mkdtemp) in the system's temporary folder, and removed with its contents
// only by the process that made it. Tests of two builds, or two test
// processes of one build, never share or delete each other's files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class TempDir {
public:
    // prefix names the folder for whoever finds it: "f5937_<prefix>_XXXXXX".
    explicit TempDir(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / ("f5937_" + prefix + "_XXXXXX")).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern;
            return;
        }
        path_ = name.data();
    }
    ~TempDir()
    {
        // A child forked by a test inherits this object; only the maker removes.
        if (path_.empty() || getpid() != owner_) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    pid_t owner_ = getpid();
};
