// Byte images of a database (opening one in memory, exporting one) and the catalog's JSON.
#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "btree/btree.h"
#include "crypto/cipher_backend.h"
#include "crypto/page_key.h"
#include "database.h"
#include "pager/vacuum.h"
#include "traits/json.h"

namespace quorvel {

namespace {

// The credentials a passphrase gives for a database with `header`: the key derived under the
// salt it keeps, or under a fresh salt for a new database (no header).
Result<EncryptionCredentials> passphrase_credentials(const FileHeader* header, std::string_view passphrase) {
    // The salt comes first because the key is derived from it: an existing database keeps the salt
    // its header records, so the same passphrase gives back the same key.
    EncryptionCredentials credentials;
    if (header != nullptr) {
        credentials.salt = header->salt;
    } else {
        // With no header there is no salt to reuse, so a new one is drawn from the platform's
        // secure random source.
        platform::secure_random_or_abort(platform::default_platform(), credentials.salt.data(), credentials.salt.size());
    }
    QV_ASSIGN_OR_RETURN(PageKey key, derive_page_key(passphrase, credentials.salt));
    credentials.key = key;
    // The key now lives in `credentials`, so the local copy is wiped and does not linger on the
    // stack.
    cipher::secure_wipe(key.data(), key.size());
    return credentials;
}

// The credentials a passphrase gives for an image. A plain or unreadable header needs no key:
// the pager refuses such an image before any key is used.
Result<EncryptionCredentials> image_credentials(std::span<const uint8_t> bytes, std::string_view passphrase) {
    // Empty bytes mean a new database, so the key is made under a fresh salt, just as for a new
    // file.
    if (bytes.empty()) return passphrase_credentials(nullptr, passphrase);
    // Too short to hold a header: empty credentials are returned instead of an error.
    if (bytes.size() < kFileHeaderSize) return EncryptionCredentials();
    Result<FileHeader> header = FileHeader::parse(bytes.first(kFileHeaderSize));
    if (!header.ok() || !header->is_encrypted()) return EncryptionCredentials();
    return passphrase_credentials(&*header, passphrase);
}

}  // namespace

// Works out the key for a database file before it is opened. An existing encrypted file keeps its
// header's salt and must pass the key check; a missing file gets a new salt. It refuses a
// passphrase and a key given together, a passphrase or key for a plain file, and a wrong
// passphrase or key.
Result<EncryptionCredentials> Database::file_credentials(const std::string& path, const DatabaseConfig& config,
                                                         platform::Platform& platform) {
    if (config.passphrase && config.encryption_key) {
        return EngineError::constraint("Give a passphrase or an encryption key, not both");
    }
    // Read without the lock and without writing: a refusal here leaves every file as it was.
    // Pager::open checks the key again under the lock.
    QV_ASSIGN_OR_RETURN(std::optional<FileHeader> header, Pager::recover_files(path, platform));
    // A plain file with a passphrase or key is refused outright, not opened as if it were plain.
    if (header && !header->is_encrypted()) {
        return EngineError::sentence(EngineError::Kind::Constraint,
                                     fmt::format("{} is not encrypted: open it without a passphrase", path));
    }
    EncryptionCredentials credentials;
    if (config.passphrase) {
        QV_ASSIGN_OR_RETURN(credentials, passphrase_credentials(header ? &*header : nullptr, *config.passphrase));
    } else {
        // Assumes one of the two was set: this branch takes the raw encryption key as given and
        // derives nothing from it.
        credentials.key = *config.encryption_key;
        if (header) {
            credentials.salt = header->salt;
        } else {
            platform::secure_random_or_abort(platform, credentials.salt.data(), credentials.salt.size());
        }
    }
    // Only an existing file has a key check value to compare against; a new file accepts any key
    // and its salt is fresh.
    if (header && !verify_key_check_value(credentials, header->key_check)) {
        // The message names whichever secret was supplied, for example "Wrong passphrase for
        // data.db".
        return EngineError::sentence(EngineError::Kind::DecryptionFailed,
                                     fmt::format("Wrong {} for {}", config.passphrase ? "passphrase" : "encryption key",
                                                 path));
    }
    return credentials;
}

// Opens a database over a byte image held in memory. A passphrase is turned into credentials only
// when one is given; otherwise no credentials reach the pager.
Result<Database> Database::open_image(std::span<const uint8_t> bytes, std::optional<std::string> passphrase,
                                      MemoryConfig memory) {
    // Every setting but memory keeps its default, including the page cache size passed to the
    // pager.
    DatabaseConfig config;
    config.memory = memory;
    std::optional<EncryptionCredentials> credentials;
    if (passphrase) {
        QV_ASSIGN_OR_RETURN(EncryptionCredentials made, image_credentials(bytes, *passphrase));
        credentials = std::move(made);
    }
    QV_ASSIGN_OR_RETURN(Pager pager, Pager::open_image(bytes, config.cache_pages, std::move(credentials)));
    // An image-backed pager is given the default auto-checkpoint interval.
    pager.set_auto_checkpoint_frames(Pager::kDefaultAutoCheckpointFrames);
    return assemble(std::move(config), std::move(pager));
}

Result<std::vector<uint8_t>> Database::export_image() const {
    // The lock is exclusive, not shared as for the readers below, so no other caller holds the
    // pager while the image is built.
    std::unique_lock pager_lock(parts_->pager->lock);
    return quorvel::export_image(parts_->pager->pager);
}

bool Database::is_in_transaction() const {
    std::shared_lock pager_lock(parts_->pager->lock);
    return parts_->pager->pager.in_transaction();
}

// The path is reported only when this open created the database file; otherwise the answer is
// empty.
std::optional<std::string> Database::created_database_path() const {
    std::shared_lock pager_lock(parts_->pager->lock);
    const Pager& pager = parts_->pager->pager;
    if (!pager.created_database()) return std::nullopt;
    return pager.path();
}

std::optional<std::string> Database::set_aside_log() const {
    std::shared_lock pager_lock(parts_->pager->lock);
    return parts_->pager->pager.set_aside_log();
}

// Builds one message from every notice that applies about logs at open time: a missing writer log,
// a log set aside, and a found log that was taken or left. Notices are joined with ". ", so "A"
// and "B" give "A. B"; with no notice the answer is empty.
std::optional<std::string> Database::set_aside_notice(const std::string& shown_path) const {
    std::shared_lock pager_lock(parts_->pager->lock);
    const Pager& pager = parts_->pager->pager;
    // The name the log would need to have, which the notices tell the user to move a log to.
    const std::string log_name = platform::file_name_of(platform::database_log_path(pager.path()));
    std::vector<std::string> notices;
    if (pager.last_writer_log_missing()) {
        const std::optional<FoundLog>& found = pager.found_log();
        // The middle sentence appears only when a log was found and left untaken; otherwise it is
        // an empty string and the text runs on.
        notices.push_back(fmt::format(
            "{} was not closed by the program that last wrote it (it was killed, or the file was moved or copied while "
            "held): commits since its last checkpoint are in that program's log, which is not beside it; the database "
            "opened without them, as its file stands. {}To keep them, close this database before anything is written "
            "to it, move that log beside it as {} (a log is named after its file with -wal added, as the file was named "
            "when that program held it), and open it again; once this database is written to, that log no longer fits "
            "it",
            shown_path,
            found && !found->taken ? fmt::format("The log {} in its folder continues it. ", found->name) : std::string(),
            log_name));
    }
    if (const std::optional<std::string>& aside = pager.set_aside_log()) {
        std::string notice = fmt::format("The log beside {} was written for another database file or another state of "
                                         "this one; it was set aside as {}, bytes unchanged, and the database opened as "
                                         "its file stands",
                                         shown_path, *aside);
        if (pager.set_aside_log_fits_earlier_rule()) {
            // Set aside all the same: such a log cannot be told from one of a live writer of the
            // version that marked it, over whose file a backup was restored.
            notice += fmt::format(
                ". That log continues the file's commits (the next commit count, the same identity) under the salts an "
                "earlier version marked its logs with, so it may hold commits that a still earlier version (one older "
                "than the version that marked it) wrote there: to keep them, put it back as {} and open the file with "
                "such an older version, before anything more is written to the file",
                log_name);
        }
        notices.push_back(std::move(notice));
    }
    if (const std::optional<FoundLog>& found = pager.found_log()) {
        // Shared wording for the three cases in which the found log was left where it stands.
        const std::string left = "the database opened as its file stands";
        if (found->taken) {
            notices.push_back(fmt::format("{} had no log of its own, and the log {}, which this very file's program "
                                          "wrote (under an earlier name of the file), continues its commits exactly: "
                                          "it was moved beside the file as {} and its commits are in the database",
                                          shown_path, found->name, log_name));
        } else if (found->left == FoundLog::Left::SecondLog) {
            notices.push_back(fmt::format(
                "The log {} continues the commits of {}, and so does {}, another log this file's program wrote, so it "
                "was taken by neither and left where it stands; {}: to keep those commits, move the right one beside "
                "the file as {} before the file is written, and the next open replays it",
                found->name, shown_path, found->also, left, log_name));
        } else if (found->left == FoundLog::Left::AnotherFilesLog) {
            notices.push_back(fmt::format(
                "The log {} continues the commits of {}, but another file wrote it (the file this one was copied "
                "from, a copy of it, or the file an older backup was restored over), so it was not taken and stands "
                "where it was; {}. It belongs beside the file that wrote it, as NAME-wal (NAME being that file's "
                "name), which then opens with its commits; moved beside {} as {}, it would give this file commits "
                "this file never made",
                found->name, shown_path, left, shown_path, log_name));
        } else {
            notices.push_back(fmt::format(
                "The log {} continues the commits of {}, but nothing shows which file wrote it (an earlier version "
                "wrote it, or the file system keeps no tags or birth times for files), so it was not taken and "
                "stands where it was; {}. If this is the file that wrote it, move it beside the file as {} before "
                "the file is written, and the next open replays it; if a copy of this database wrote it, it belongs "
                "beside that copy",
                found->name, shown_path, left, log_name));
        }
    }
    if (notices.empty()) return std::nullopt;
    std::string joined = notices.front();
    for (size_t i = 1; i < notices.size(); ++i) joined += ". " + notices[i];
    return joined;
}

// Writes every table definition in the catalog as a JSON array sorted by name. It locks the pager
// and then the executor, the same order `change_memories` uses, and brings the executor up to the
// current state first.
Result<std::string> Database::schema_json() const {
    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    Executor& executor = parts_->executor->executor;
    QV_TRY(ensure_current_state(executor, parts_->pager->pager));
    std::vector<TableDef> tables = executor.catalog.all_tables();
    // The tables whose trees the catalog load leaves unread show their high water all the same.
    for (TableDef& table : tables) {
        // Tables whose row ids the catalog itself tracks are skipped; the others read the largest
        // key in their tree.
        if (Catalog::takes_row_ids(catalog_key(table.name))) continue;
        QV_ASSIGN_OR_RETURN(std::optional<uint64_t> largest, btree_max_key(parts_->pager->pager, table.root_page));
        // A table whose tree holds key 41 is moved past 41, so its high water reflects the rows
        // actually stored. An empty tree gives no key and leaves the table as it is.
        if (largest) table.advance_past(*largest);
    }
    // Sorting by name keeps the output the same whatever order the catalog returns tables in.
    std::sort(tables.begin(), tables.end(), [](const TableDef& a, const TableDef& b) { return a.name < b.name; });
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const TableDef& table : tables) w.raw(table.serialize());
    w.end_array();
    return out;
}

}  // namespace quorvel
