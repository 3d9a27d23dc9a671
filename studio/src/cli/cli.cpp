#include "cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "crypto/cipher_backend.h"
#include "crypto/page_key.h"
#include "csv_import.h"
#include "database/database.h"
#include "pager/pager.h"
#include "pager/vacuum.h"
#include "platform/platform.h"

namespace quorvel::cli {

namespace {

constexpr const char* kUsage =
    "usage: quorvel DATABASE --checkpoint | --vacuum\n"
    "       quorvel init DATABASE --password\n"
    "       quorvel import csv FILE --table TABLE --db DATABASE\n";

int usage(std::ostream& err) {
    err << kUsage;
    return 2;
}

int maintain(const std::string& path, const std::string& flag, std::ostream& out, std::ostream& err) {
    // Opening creates a missing file; maintenance of a database that is not there is a mistake
    // worth telling, not an empty file to leave behind.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        err << "No database file at " << path << "\n";
        return 1;
    }
    auto db = Database::open(path);
    if (!db.ok()) {
        err << db.error().message() << "\n";
        return 1;
    }
    if (flag == "--checkpoint") {
        Result<uint64_t> copied = db->with_locked_state([](Pager& pager, auto&) { return pager.checkpoint(); });
        if (!copied.ok()) {
            err << copied.error().message() << "\n";
            return 1;
        }
        out << "Checkpoint complete: " << *copied << " pages copied into " << path << "\n";
        return 0;
    }
    Result<uint64_t> copied = db->execute("VACUUM");
    if (!copied.ok()) {
        err << copied.error().message() << "\n";
        return 1;
    }
    out << "Vacuum complete: " << *copied << " pages copied into " << path << "\n";
    return 0;
}

// ---- init --------------------------------------------------------------------------------------

// A passphrase in a buffer of its own that is wiped when it goes, so no copy is left behind in
// freed memory. It is never printed.
class Passphrase {
public:
    static constexpr size_t kCapacity = 1024;
    Passphrase() = default;
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;
    ~Passphrase() { cipher::secure_wipe(bytes_.data(), bytes_.size()); }

    std::string_view view() const { return {bytes_.data(), size_}; }
    bool too_long() const { return too_long_; }
    void add(char c) {
        if (size_ == kCapacity) {
            too_long_ = true;
            return;
        }
        bytes_[size_++] = c;
    }
    // A line read from a file written on another system ends in CR LF.
    void drop_trailing_cr() {
        if (size_ > 0 && bytes_[size_ - 1] == '\r') bytes_[--size_] = 0;
    }
    bool same_as(const Passphrase& other) const {
        return size_ == other.size_ &&
               cipher::constant_time_equal(reinterpret_cast<const uint8_t*>(bytes_.data()),
                                           reinterpret_cast<const uint8_t*>(other.bytes_.data()), size_);
    }

private:
    std::array<char, kCapacity> bytes_{};
    size_t size_ = 0;
    bool too_long_ = false;
};

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// One line from the terminal, not echoed; false at the end of input.
bool read_from_terminal(std::ostream& err, const char* prompt, Passphrase& into) {
    err << prompt << std::flush;
    bool got = false;
    {
        EchoOff quiet;
        char c = 0;
        for (ssize_t n; (n = ::read(STDIN_FILENO, &c, 1)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            got = true;
            if (c == '\n') break;
            into.add(c);
        }
        c = 0;
    }
    err << "\n";
    return got;
}

// The passphrase for a new database, or false with the reason told.
bool read_passphrase(const Console& console, std::ostream& err, Passphrase& passphrase) {
    if (console.input_is_terminal) {
        Passphrase again;
        if (!read_from_terminal(err, "Passphrase: ", passphrase) || passphrase.view().empty()) {
            err << "The passphrase is empty\n";
            return false;
        }
        if (!passphrase.too_long() && !read_from_terminal(err, "Repeat the passphrase: ", again)) {
            err << "The passphrase was not repeated\n";
            return false;
        }
        if (!passphrase.too_long() && !passphrase.same_as(again)) {
            err << "The two passphrases differ\n";
            return false;
        }
    } else if (console.input != nullptr) {
        for (int c; (c = console.input->get()) != std::char_traits<char>::eof() && c != '\n';)
            passphrase.add(static_cast<char>(c));
        passphrase.drop_trailing_cr();
    }
    if (passphrase.too_long()) {
        err << "The passphrase is longer than " << Passphrase::kCapacity << " bytes\n";
        return false;
    }
    if (passphrase.view().empty()) {
        err << "The passphrase is empty\n";
        return false;
    }
    return true;
}

// Writes a file that must not exist yet; a partial file is removed again.
bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, std::ostream& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            err << "A file already exists at " << path << "\n";
        } else {
            err << "Cannot create " << path << ": " << std::strerror(errno) << "\n";
        }
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        err << "Cannot write " << path << ": " << std::strerror(error) << "\n";
    }
    return ok;
}

int init(const std::string& path, const Console& console, std::ostream& out, std::ostream& err) {
    // A new database only: an existing file or a log left by one is not touched.
    for (const std::string& taken : {path, platform::with_extension(path, "quorv-wal")}) {
        std::error_code ec;
        if (std::filesystem::symlink_status(taken, ec).type() != std::filesystem::file_type::not_found) {
            err << "A file already exists at " << taken << "\n";
            return 1;
        }
    }
    Passphrase passphrase;
    if (!read_passphrase(console, err, passphrase)) return 1;

    // The image of a new, empty encrypted database: page 1 under a key derived with a fresh salt.
    EncryptionCredentials credentials;
    platform::secure_random_or_abort(platform::default_platform(), credentials.salt.data(), credentials.salt.size());
    Result<PageKey> key = derive_page_key(passphrase.view(), credentials.salt);
    if (!key.ok()) {
        err << key.error().message() << "\n";
        return 1;
    }
    credentials.key = *key;
    cipher::secure_wipe(key->data(), key->size());
    const uint16_t page_size = DatabaseConfig{}.page_size;
    Result<Pager> pager = Pager::open_in_memory(page_size, 0, std::move(credentials));
    if (!pager.ok()) {
        err << pager.error().message() << "\n";
        return 1;
    }
    Result<std::vector<uint8_t>> image = export_image(*pager);
    if (!image.ok()) {
        err << image.error().message() << "\n";
        return 1;
    }
    if (!write_new_file(path, *image, err)) return 1;
    out << "Created the encrypted database " << path << "\n";
    return 0;
}

// ---- import ------------------------------------------------------------------------------------

// The files opening a database at `db_path` may create: the database, its log and its lock.
std::vector<std::string> database_file_names(const std::string& db_path) {
    return {db_path, platform::with_extension(db_path, "quorv-wal"), platform::with_extension(db_path, "quorv-lock")};
}

// Those of the database's files that are not there yet, so a failed import can take away what it made.
std::vector<std::string> missing_database_files(const std::string& db_path) {
    std::vector<std::string> missing;
    for (const std::string& name : database_file_names(db_path)) {
        std::error_code ec;
        if (std::filesystem::symlink_status(name, ec).type() == std::filesystem::file_type::not_found) missing.push_back(name);
    }
    return missing;
}

int import_csv_command(const std::string& file, const std::string& table, const std::string& db_path, const Console& console,
           std::ostream& out, std::ostream& err) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        err << "No file at " << file << "\n";
        return 1;
    }
    const std::vector<std::string> created = missing_database_files(db_path);
    CsvImportResult result;
    {
        auto db = Database::open(db_path);
        if (!db.ok()) {
            err << db.error().message() << "\n";
            return 1;
        }
        bool shown = false;
        std::function<void(const CsvImportProgress&)> progress;
        if (console.progress) {
            progress = [&](const CsvImportProgress& p) {
                err << fmt::format("\rImporting {}: {:.1f} of {:.1f} MB, {} rows", file, p.bytes_read / 1048576.0,
                                   p.bytes_total / 1048576.0, p.rows)
                    << std::flush;
                shown = true;
            };
        }
        result = import_csv(*db, file, table, progress);
        if (shown) err << "\n";
    }
    if (!result.error.empty()) {
        // The database is closed by now; a database this import made goes again, with its files.
        // (An existing database keeps its log: only a database made here has nothing to lose.)
        if (!created.empty() && created.front() == db_path)
            for (const std::string& name : created) std::filesystem::remove(name, ec);
        err << result.error << "\n";
        return 1;
    }
    out << csv_import_summary(result, db_path) << "\n";
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return run(args, Console{}, out, err);
}

int run(const std::vector<std::string>& args, const Console& console, std::ostream& out, std::ostream& err) {
    if (args.size() == 3 && args[0] == "init") {
        if (args[2] == "--password" && !args[1].empty()) return init(args[1], console, out, err);
        if (args[1] == "--password" && !args[2].empty()) return init(args[2], console, out, err);
        return usage(err);
    }
    if (args.size() == 7 && args[0] == "import" && args[1] == "csv") {
        std::string table, db;
        for (size_t i = 3; i + 1 < args.size(); i += 2) {
            std::string* slot = args[i] == "--table" ? &table : args[i] == "--db" ? &db : nullptr;
            if (slot == nullptr || !slot->empty() || args[i + 1].empty()) return usage(err);
            *slot = args[i + 1];
        }
        if (table.empty() || db.empty() || args[2].empty()) return usage(err);
        return import_csv_command(args[2], table, db, console, out, err);
    }
    if (args.size() == 2 && (args[1] == "--checkpoint" || args[1] == "--vacuum")) return maintain(args[0], args[1], out, err);
    return usage(err);
}

}  // namespace quorvel::cli
