#include "app/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "flash/image.h"
#include "port/console.h"

namespace {

// The back-up in progress: the name it is to have, the temporary file beside
// it, and that file while it is open.
struct Backup {
    std::string path;
    std::string temp;
    FILE* file = nullptr;
};
Backup backup;

// Prints a message about the back-up on both streams.
void backup_message(const char* what, const std::string& name, const char* why)
{
    err_printf("%s %s: %s\n", what, name.c_str(), why);
    out_printf("%s %s: %s\n", what, name.c_str(), why);
}

// Closes and removes the temporary file, if there is one.
void remove_backup_temp()
{
    if (backup.file != nullptr) fclose(backup.file);
    backup.file = nullptr;
    std::error_code ignored;
    if (!backup.temp.empty()) std::filesystem::remove(backup.temp, ignored);
    backup.temp.clear();
}

} // namespace

bool backup_open(const char* path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Whatever an earlier back-up of this process left unfinished goes first.
    remove_backup_temp();
    backup = Backup{};
    backup.path = path;
    if (fs::exists(fs::symlink_status(backup.path, error))) {
        backup_message("Not overwriting", backup.path, "the file exists; a back-up goes to a new file");
        return false;
    }
    // A name of its own beside the back-up, so that the rename at the end
    // stays within one folder and file system.
    std::random_device random;
    for (int attempt = 0; attempt < 16 && backup.file == nullptr; ++attempt) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(random()));
        backup.temp = backup.path + suffix;
        if (fs::exists(fs::symlink_status(backup.temp, error))) continue;
        errno = 0;
        backup.file = fopen(backup.temp.c_str(), "wb");
        if (backup.file == nullptr) {
            backup_message("Unable to create a file beside", backup.path, strerror(errno != 0 ? errno : EIO));
            backup.temp.clear();
            return false;
        }
    }
    if (backup.file == nullptr) {
        backup_message("Unable to create a file beside", backup.path, "no free temporary name");
        backup.temp.clear();
        return false;
    }
    return true;
}

bool backup_commit(const uint8_t* flash)
{
    namespace fs = std::filesystem;
    if (backup.file == nullptr) return false;
    errno = 0;
    bool written = fwrite(flash, 1, IMAGE_SIZE, backup.file) == IMAGE_SIZE;
    written = fflush(backup.file) == 0 && written;
    written = fclose(backup.file) == 0 && written;
    backup.file = nullptr;
    if (!written) {
        backup_message("Unable to write", backup.temp, strerror(errno != 0 ? errno : EIO));
        remove_backup_temp();
        return false;
    }
    // A hard link gives the back-up its name only while no file has it, so
    // a file that appeared during the read is never replaced. A file system
    // without hard links gets a rename, after one more look.
    std::error_code error;
    fs::create_hard_link(backup.temp, backup.path, error);
    if (error && error != std::errc::file_exists) {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(backup.path, ignored))) {
            error = std::make_error_code(std::errc::file_exists);
        } else {
            fs::rename(backup.temp, backup.path, error);
            if (!error) backup.temp.clear(); // its name is the back-up's now
        }
    }
    if (error == std::errc::file_exists) {
        backup_message("Not overwriting", backup.path, "a file of that name appeared during the read");
    } else if (error) {
        backup_message("Unable to write", backup.path, error.message().c_str());
    }
    // The temporary name goes in every case: the link's second name, or the
    // file that could not be named.
    remove_backup_temp();
    return !error;
}

void backup_discard() { remove_backup_temp(); }
