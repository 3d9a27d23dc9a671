#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "crypto/cipher_backend.h"
#include "crypto/page_key.h"
#include "csv_import.h"
#include "database/database.h"
#include "pager/pager.h"
#include "pager/vacuum.h"
#include "platform/platform.h"
#include "unicode/unicode.h"

namespace quorvel::cli {

namespace {

constexpr const char* kUsage =
    "usage: quorvel DATABASE --checkpoint | --vacuum [--password]\n"
    "       quorvel init DATABASE --password\n"
    "       quorvel import csv FILE --table TABLE --db DATABASE [--password]\n";

int usage(std::ostream& err) {
    err << kUsage;
    return 2;
}

// Closes a database whose work is done. When its log could not be folded into the file, the
// work stands (the log holds it) but the file alone is not the database: that is told, naming
// the log to keep, and the command ends with kCloseFailedStatus.
int close_database(std::optional<Database>& db, int status, std::ostream& err) {
    if (!db) return status;
    Status closed = db->close();
    db.reset();
    if (closed.ok()) return status;
    err << closed.error().message() << "\n";
    return status == 0 ? kCloseFailedStatus : status;
}

// Opens a database for a command, asking for the passphrase when `with_password` (below).
std::optional<Database> open_database(const std::string& path, bool with_password, const Console& console,
                                      std::ostream& err);

int maintain(const std::string& path, const std::string& flag, bool with_password, const Console& console,
             std::ostream& out, std::ostream& err) {
    // Opening creates a missing file; maintenance of a database that is not there is a mistake
    // worth telling, not an empty file to leave behind. Anything else at the name (a folder, a
    // pipe) is the open's to describe, in the engine's words.
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
        err << "No database file at " << path;
        if (std::optional<std::string> stray = stray_log_words(platform::default_platform(), path)) err << ", but " << *stray;
        err << "\n";
        return 1;
    }
    std::optional<Database> db = open_database(path, with_password, console, err);
    if (!db) return 1;
    if (flag == "--checkpoint") {
        Result<uint64_t> copied = db->with_locked_state([](Pager& pager, auto&) { return pager.checkpoint(); });
        if (!copied.ok()) {
            err << copied.error().message() << "\n";
            return 1;
        }
        out << "Checkpoint complete: " << *copied << " pages copied into " << path << "\n";
        return close_database(db, 0, err);
    }
    Result<uint64_t> copied = db->execute("VACUUM");
    if (!copied.ok()) {
        err << copied.error().message() << "\n";
        return 1;
    }
    out << "Vacuum complete: " << *copied << " pages copied into " << path << "\n";
    return close_database(db, 0, err);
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

// The terminal settings to put back when a signal ends the process while echo is off.
termios g_saved_terminal{};
volatile sig_atomic_t g_echo_off = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_echo_and_reraise(int sig) {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Turns the terminal's echo off for as long as it lives. A signal that ends the process meanwhile
// (Ctrl-C at the prompt) puts the echo back first, then ends it as it would have.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
        struct sigaction handler {};
        handler.sa_handler = restore_echo_and_reraise;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &handler, &previous_[i]);
        termios quiet = g_saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        g_echo_off = 1;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_) restore_signals();
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
        restore_signals();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void restore_signals() {
        g_echo_off = 0;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }

    struct sigaction previous_[std::size(kEndingSignals)] {};
    bool active_ = false;
};

// One line from the terminal, not echoed; false at the end of input.
bool read_from_terminal(std::ostream& err, const char* prompt, Passphrase& into) {
    bool got = false;
    {
        EchoOff quiet;
        // Asked once echo is off, so nothing typed after the prompt shows.
        err << prompt << std::flush;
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

// One passphrase line: from the terminal without echo, or one line of standard input.
void read_passphrase_line(const Console& console, std::ostream& err, Passphrase& passphrase) {
    if (console.input_is_terminal) {
        (void)read_from_terminal(err, "Passphrase: ", passphrase);
        return;
    }
    if (console.input == nullptr) return;
    for (int c; (c = console.input->get()) != std::char_traits<char>::eof() && c != '\n';)
        passphrase.add(static_cast<char>(c));
    passphrase.drop_trailing_cr();
}

// Whether a passphrase read is one to use, else false with the reason told. It must be text: a
// NUL byte or invalid UTF-8 would make a key no other program could be given again.
bool usable_passphrase(const Passphrase& passphrase, std::ostream& err) {
    if (passphrase.too_long()) {
        err << "The passphrase is longer than " << Passphrase::kCapacity << " bytes\n";
        return false;
    }
    if (passphrase.view().empty()) {
        err << "The passphrase is empty\n";
        return false;
    }
    if (passphrase.view().find('\0') != std::string_view::npos || !unicode::is_valid_utf8(passphrase.view())) {
        err << "The passphrase is not UTF-8 text without NUL bytes\n";
        return false;
    }
    return true;
}

// The folder a file at `path` goes in, when there is no such folder.
std::optional<std::string> missing_folder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder.string();
}

// Why the database at `path` did not open. The system's own words ("No such file or directory")
// do not say which file they mean, so such a refusal names the path, and a missing folder itself.
std::string open_failure(const std::string& path, const EngineError& error) {
    if (std::optional<std::string> why = orphan_log_explanation(platform::default_platform(), error, path)) {
        return error.message() + ": " + *why;
    }
    if (error.kind() != EngineError::Kind::Io || error.message().find(path) != std::string::npos) return error.message();
    if (error.os_errno() == ENOENT) {
        if (std::optional<std::string> folder = missing_folder(path))
            return fmt::format("Cannot open {}: there is no folder {}", path, *folder);
    }
    return fmt::format("Cannot open {}: {}", path, error.message());
}

// Opens a database, with the passphrase asked for when `with_password`; nothing with the reason
// told (the engine's refusal as it is).
std::optional<Database> open_database(const std::string& path, bool with_password, const Console& console,
                                      std::ostream& err) {
    DatabaseConfig config;
    if (with_password) {
        Passphrase passphrase;
        read_passphrase_line(console, err, passphrase);
        if (!usable_passphrase(passphrase, err)) return std::nullopt;
        config.passphrase.emplace(passphrase.view());
    }
    Result<Database> db = Database::open_with_config(
        path, config, console.platform != nullptr ? *console.platform : platform::default_platform());
    if (config.passphrase) cipher::secure_wipe(config.passphrase->data(), config.passphrase->capacity());
    if (!db.ok()) {
        err << open_failure(path, db.error()) << "\n";
        return std::nullopt;
    }
    if (std::optional<std::string> notice = db->set_aside_notice(path)) err << *notice << "\n";
    return std::move(db).value();
}

// The passphrase for a new database, or false with the reason told. On a terminal it is asked
// twice, so a typing slip does not lock the new file away.
bool read_passphrase(const Console& console, std::ostream& err, Passphrase& passphrase) {
    read_passphrase_line(console, err, passphrase);
    if (!usable_passphrase(passphrase, err)) return false;
    if (console.input_is_terminal) {
        Passphrase again;
        if (!read_from_terminal(err, "Repeat the passphrase: ", again)) {
            err << "The passphrase was not repeated\n";
            return false;
        }
        if (!passphrase.same_as(again)) {
            err << "The two passphrases differ\n";
            return false;
        }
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
    // Before the passphrase is asked for: it would be typed in vain.
    if (std::optional<std::string> folder = missing_folder(path)) {
        err << "Cannot create " << path << ": there is no folder " << *folder << "\n";
        return 1;
    }
    // A new database only: an existing file or a log left by one is not touched.
    for (const std::string& taken : {path, platform::database_log_path(path)}) {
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

// Takes away the database this handle's open made, with its log and lock file, while the handle
// still holds the lock: until the database file goes, no other open can take the names, so none
// of these is another's. The log and lock go first for that reason; the handle closes after.
void remove_created_database(const Database& db) {
    const std::optional<std::string> made = db.created_database_path();
    if (!made) return;
    platform::Platform& files = platform::default_platform();
    for (const std::string& name : {platform::database_log_path(*made), platform::database_lock_path(*made), *made})
        (void)files.remove_file(name);
}

int import_csv_command(const std::string& file, const std::string& table, const std::string& db_path,
                       bool with_password, const Console& console, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        err << "No file at " << file << "\n";
        return 1;
    }
    CsvImportResult result;
    int closed = 0;
    {
        // A refused open leaves nothing of its own, and a Busy one touched nothing at all.
        std::optional<Database> db = open_database(db_path, with_password, console, err);
        if (!db) return 1;
        bool shown = false;
        std::function<void(const CsvImportProgress&)> progress;
        if (console.progress) {
            progress = [&](const CsvImportProgress& p) {
                err << fmt::format("\rImporting {}: {:.1f} of {:.1f} MB, {} rows", file, p.bytes_read / 1048576.0,
                                   p.bytes_total / 1048576.0, grouped_count(p.rows))
                    << std::flush;
                shown = true;
            };
        }
        result = import_csv(*db, file, table, progress);
        if (shown) err << "\n";
        // A database made here has nothing to lose; an existing one keeps its files.
        if (!result.error.empty()) remove_created_database(*db);
        // A file replaced while the import ran is found by the checkpoint (the close's, run here
        // first): nothing went into it, and the rows are in a log that is no longer its file's.
        const std::optional<std::string> log =
            !result.error.empty() ? std::nullopt : db->with_locked_state([](Pager& pager, auto&) -> std::optional<std::string> {
                (void)pager.checkpoint();
                if (!pager.file_replaced()) return std::nullopt;
                return platform::database_log_path(pager.path());
            });
        if (log) {
            // A copy made over the file in place leaves nothing to put back: say where the rows stay.
            err << fmt::format("The {} row{} read from {} went into the log {} only, not into {}: another program "
                               "replaced or changed that file while the import ran. The next open of {} sets the log "
                               "aside as not its own, as {}, bytes unchanged, and the rows stay there: only the file "
                               "the import wrote into opens with them, so if that file was moved elsewhere, not "
                               "overwritten, put the log beside it as NAME-wal before that open\n",
                               grouped_count(result.rows), result.rows == 1 ? "" : "s", file, *log, db_path, db_path,
                               next_set_aside_name(*log));
            return kFileReplacedStatus;
        }
        std::ostringstream close_failure;
        if (result.error.empty()) closed = close_database(db, 0, close_failure);
        if (closed != 0) {
            out << csv_import_summary(result, db_path) << "\n";
            err << close_failure.str();
            return closed;
        }
    }
    if (!result.error.empty()) {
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
        // A name that looks like an option is a slip ("init --password --password"), not a file.
        const std::string* name = args[2] == "--password" ? &args[1] : args[1] == "--password" ? &args[2] : nullptr;
        if (name == nullptr || name->empty() || (*name)[0] == '-') return usage(err);
        return init(*name, console, out, err);
    }
    // `--password` once, anywhere after the fixed words; the rest as the command takes them.
    std::vector<std::string> rest;
    bool with_password = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool flag_position = args[0] == "import" ? i >= 3 : i >= 1;
        if (flag_position && args[i] == "--password") {
            if (with_password) return usage(err);
            with_password = true;
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() == 7 && rest[0] == "import" && rest[1] == "csv") {
        std::string table, db;
        for (size_t i = 3; i + 1 < rest.size(); i += 2) {
            std::string* slot = rest[i] == "--table" ? &table : rest[i] == "--db" ? &db : nullptr;
            if (slot == nullptr || !slot->empty() || rest[i + 1].empty()) return usage(err);
            *slot = rest[i + 1];
        }
        if (table.empty() || db.empty() || rest[2].empty()) return usage(err);
        return import_csv_command(rest[2], table, db, with_password, console, out, err);
    }
    if (rest.size() == 2 && (rest[1] == "--checkpoint" || rest[1] == "--vacuum"))
        return maintain(rest[0], rest[1], with_password, console, out, err);
    return usage(err);
}

}  // namespace quorvel::cli
