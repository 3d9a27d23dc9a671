// Byte images of a database (opening one in memory, exporting one) and the catalog's JSON.
#include <algorithm>
#include <limits>
#include <mutex>

#include "btree/btree.h"
#include "crypto/cipher_backend.h"
#include "crypto/page_key.h"
#include "database.h"
#include "pager/vacuum.h"
#include "traits/json.h"

namespace quorvel {

namespace {

// The credentials a passphrase gives for an image: the key derived under the salt its header
// keeps, or under a fresh salt for a new database. A plain or unreadable header needs no key:
// the pager refuses such an image before any key is used.
Result<EncryptionCredentials> image_credentials(std::span<const uint8_t> bytes, std::string_view passphrase) {
    EncryptionCredentials credentials;
    if (bytes.empty()) {
        platform::secure_random_or_abort(platform::default_platform(), credentials.salt.data(), credentials.salt.size());
    } else {
        if (bytes.size() < kFileHeaderSize) return credentials;
        Result<FileHeader> header = FileHeader::parse(bytes.first(kFileHeaderSize));
        if (!header.ok() || !header->is_encrypted()) return credentials;
        credentials.salt = header->salt;
    }
    QV_ASSIGN_OR_RETURN(PageKey key, derive_page_key(passphrase, credentials.salt));
    credentials.key = key;
    cipher::secure_wipe(key.data(), key.size());
    return credentials;
}

}  // namespace

Result<Database> Database::open_image(std::span<const uint8_t> bytes, std::optional<std::string> passphrase,
                                      MemoryConfig memory) {
    DatabaseConfig config;
    config.memory = memory;
    std::optional<EncryptionCredentials> credentials;
    if (passphrase) {
        QV_ASSIGN_OR_RETURN(EncryptionCredentials made, image_credentials(bytes, *passphrase));
        credentials = std::move(made);
    }
    QV_ASSIGN_OR_RETURN(Pager pager, Pager::open_image(bytes, config.cache_pages, std::move(credentials)));
    pager.set_auto_checkpoint_frames(Pager::kDefaultAutoCheckpointFrames);
    return assemble(std::move(config), std::move(pager));
}

Result<std::vector<uint8_t>> Database::export_image() const {
    std::unique_lock pager_lock(parts_->pager->lock);
    return quorvel::export_image(parts_->pager->pager);
}

bool Database::is_in_transaction() const {
    std::shared_lock pager_lock(parts_->pager->lock);
    return parts_->pager->pager.in_transaction();
}

Result<std::string> Database::schema_json() const {
    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    Executor& executor = parts_->executor->executor;
    QV_TRY(ensure_current_state(executor, parts_->pager->pager));
    std::vector<TableDef> tables = executor.catalog.all_tables();
    // The tables whose trees the catalog load leaves unread show their high water all the same.
    for (TableDef& table : tables) {
        if (Catalog::takes_row_ids(catalog_key(table.name))) continue;
        QV_ASSIGN_OR_RETURN(std::optional<uint64_t> largest, btree_max_key(parts_->pager->pager, table.root_page));
        if (largest) table.advance_past(*largest);
    }
    std::sort(tables.begin(), tables.end(), [](const TableDef& a, const TableDef& b) { return a.name < b.name; });
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const TableDef& table : tables) w.raw(table.serialize());
    w.end_array();
    return out;
}

}  // namespace quorvel
