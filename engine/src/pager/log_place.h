// Where a database file's log stands: beside the file, under the file's own name with "-wal"
// after it. The file may move while a program holds it (renamed, its folder renamed, moved to
// another drive, its old name given to another file), and a program may die before it brings
// the log along; this is the one place that decides what the log does then:
//   - at each commit (judge_held_files): the log follows the held file to its new name, or the
//     file is found gone (no name leads to it any more) and nothing more is written, or the log
//     itself was taken away from its name;
//   - at an open that finds no log of its own (find_continuing_log): a log in the file's folder
//     that this very file's program wrote (its writer tag names the file, which a copy is not),
//     that no running program holds, and whose frames continue this file exactly, is brought
//     beside it.
// A program keeps a shared hold (a kernel lock on a byte no frame reaches) on the log it writes,
// so that no other open takes, moves, sets aside or empties it, whatever its name, while it runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pager/file_header.h"
#include "pager/wal/wal.h"

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

class LockFileGuard;

// Added to the log's name when the log beside a database file was written for another file, or
// for another state of it, and so is set aside at open rather than replayed.
inline constexpr const char* kUnmatchedLogSuffix = ".unmatched";

// The smallest log that can hold a frame: a header and one frame of the smallest page size. A
// shorter one (a closed database's, a header alone) holds nothing.
inline constexpr uint64_t kSmallestLogWithAFrame = kWalHeaderSize + kWalFrameHeaderSize + 512;

// The byte of a log file that the programs writing it hold locked (shared), far past any frame;
// an open that would take, move or set aside a log first tries to lock it alone.
inline constexpr uint64_t kLogHoldByte = uint64_t{1} << 62;

// The tag (extended attribute) a log carries naming the database file whose program wrote it:
// the file's lasting identity (device, inode and birth time: a renamed file keeps them, a copy
// or a restored backup does not) and the database's own identity from its header (shared by
// its copies, so the log of another database is passed over without being opened). The log's
// bytes and the lock file's stay as the formats fix them.
inline constexpr const char* kLogWriterTag = "user.quorvel.writer";

struct LogWriter {
    platform::LastingId file;
    std::array<uint8_t, kFileIdentityBytes> database{};
};
std::string encode_log_writer(const LogWriter& writer);
std::optional<LogWriter> parse_log_writer(std::string_view text);

// Opens (made when missing) the log at `wal_path` for the open of its database and takes this
// program's hold on it. Busy, naming the log, when another program holds it (its file moved away
// from this name while it runs): this open must neither replay, set aside nor write that log.
Result<std::unique_ptr<platform::File>> open_own_log(platform::Platform& platform, const std::string& wal_path,
                                                     const std::string& db_path);
// Takes this program's hold on a log it has just made (best effort: where the system keeps no
// such locks, the lock file alone speaks for the program).
void hold_log(platform::File& log);
// Names `db`, of the database whose identity (from its header) is `database`, as the writer of
// `log` in the log's tag, where it does not already; best effort (a file system without tags
// leaves the log without: then no other name's open takes it).
void mark_log_writer(platform::File& db, std::span<const uint8_t> database, platform::File& log);

// The text of the open's refusal when no database file stands at a name but a log with frames
// does (its kind is Corrupted). Whoever shows it to a person adds orphan_log_explanation.
inline constexpr const char* kOrphanLogText = "Base database is missing but an orphan WAL exists";

// What a log with frames standing beside `db_path`, where no database file is, holds and where it
// belongs, as the end of a sentence that names `db_path` ("..., but its log ... stands there: ...");
// nothing when no such log stands there.
std::optional<std::string> stray_log_words(platform::Platform& platform, const std::string& db_path);

// The explanation that follows the refusal kOrphanLogText where a person reads it: "No database
// file at P, but its log ..."; nothing for any other error.
std::optional<std::string> orphan_log_explanation(platform::Platform& platform, const EngineError& error,
                                                  const std::string& db_path);

// Whether the committed frames of a log were written for the database file `db` in the state it
// is in: either the file is where the log began or the log's frames were copied into it already
// (its header is one of the log's committed images of page 1, byte for byte but the writer
// state: the writer mark tells apart a copy of the file that reached the same commit count
// elsewhere). Where the log began: the file's commit sequence is the one before the log's first
// page 1 and, for a log begun at a marked file state (`marked`), the file holds that page's
// writer mark (its random part), which the open that
// wrote the log put into the file before its first frame. Every page 1 of the log carries the
// file's identity, or none when the file has none. A log of another file, of a copy of it written
// elsewhere, of a file that went on without it, or one beside an older copy of its file fits
// neither way. `page_ones`: the header bytes of the log's committed images of page 1, oldest first.
Result<bool> log_fits_file(platform::File& db, bool new_database, uint64_t committed_frames, bool marked,
                           const std::vector<std::array<uint8_t, kFileHeaderSize>>& page_ones);

// What a commit finds of the held database file and its log (judge_held_files).
struct HeldFilesVerdict {
    enum class Kind : uint8_t {
        // The file's name and the log's name still name them (or the log followed the file, and
        // `path` is the file's new name).
        InPlace,
        // The file was renamed, and its log cannot stand beside the new name (the system does not
        // tell it, or a log with frames or another file stands at the new log name).
        LogCannotFollow,
        // No name leads to the file any more (deleted, or moved to another drive, which copies
        // and deletes): whatever is written into it is lost.
        FileGone,
        // The file stands where it stood, but its log's name no longer names the log (the log was
        // renamed or removed): frames written now would be found by no open.
        LogTakenAway,
    };
    Kind kind = Kind::InPlace;
    // The file's new name when the log and lock followed it there; empty otherwise.
    std::string path;
};

// Called before every commit's frames go to the log of the held file `database` (which is
// `database_id`), last known as `path`, whose log is the file `log_id`. A file renamed while held
// takes its log and lock file along to its new name (found through the open handle; nothing at
// the new names is replaced, except a log without frames, which holds nothing). One `stat` of the
// file's name and one of the log's when nothing moved.
HeldFilesVerdict judge_held_files(platform::Platform& platform, platform::File& database,
                                  const platform::FileId& database_id, const std::string& path,
                                  const platform::FileId& log_id, LockFileGuard& lock);

// Whether no name leads to the held file `database` any more: it was deleted, or moved to another
// drive. False when the system cannot tell.
bool held_file_is_gone(platform::File& database);

// What an open found of a log that continues its file and stood elsewhere in its folder.
struct FoundLog {
    // Why a log that continues the file was left where it stands.
    enum class Left : uint8_t {
        // A second log, `also`, was written by this file and continues it too.
        SecondLog,
        // Its tag names another file as its writer: the file this one is a copy of, or a copy of
        // this one, or the file an older backup was restored over.
        AnotherFilesLog,
        // Nothing proves which file wrote it: an earlier version wrote it, or the file system
        // keeps no tags or no birth times.
        WriterUnknown,
    };
    // Where the log stood; when `taken`, it now stands at the file's log name.
    std::string name;
    bool taken = false;
    Left left = Left::SecondLog;
    std::string also;
};

// For the open of the existing database file `db` at `db_path` when no log stands at its log
// name: looks in its folder, by tags first (no other database's log is opened), for a log whose
// committed frames continue `db` exactly (the identity and the next commit sequence, and the
// writer mark of a marked log, or the file's very header) and that no running program holds.
// Exactly one such log whose tag names this very file as its writer is moved to the log name;
// any other is left where it stands, and the finding says where. Nothing when no log continues
// the file.
std::optional<FoundLog> find_continuing_log(platform::Platform& platform, platform::File& db,
                                            const std::string& db_path, uint32_t page_size);

}  // namespace quorvel
