/*
 * Answers an admin request with a copy of the SQLite store as a download. The store writes the
 * complete copy to a temporary file before the headers are set, so a failure up to then still gets
 * an error answer. After that the response's stream reads the file piece by piece, and a read
 * error is logged and returned from the stream.
 */
#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/handler.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace tarnwick::server {
namespace {

// The most one piece of the copy holds.
constexpr size_t kBackupPiece = 64 * 1024;

constexpr std::string_view kBackupLogLabel = "receiver admin: backup";
constexpr std::string_view kMySQLBackup =
    "backup is made by the receiver only for SQLite: back up a MySQL database with mysqldump";

// A file in the temporary directory, removed when the object goes away.
class TempFile {
 public:
  // Picks a name and creates nothing; the file comes from BackupTo, so Open has to wait for that.
  TempFile() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("tarnwick-backup-" + std::to_string(rd()) + std::to_string(rd()) + ".db"))
                .string();
  }
  // Closes first, since some systems refuse to remove an open file; the error_code form does not
  // throw for a failed removal.
  ~TempFile() {
    in_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  bool Open() {
    in_.open(path_, std::ios::binary);
    return in_.is_open();
  }
  // Appends the next piece of the file to out; whether more may follow.
  Result<bool> Next(std::string& out) {
    // Bytes already in out stay. A file of 100 KiB gives 65536 bytes and true, then 36864 and
    // false. One of exactly 64 KiB gives true, then an empty piece and false, as eof is set once a
    // read runs past the end.
    const size_t at = out.size();
    out.resize(at + kBackupPiece);
    in_.read(out.data() + at, static_cast<std::streamsize>(kBackupPiece));
    out.resize(at + static_cast<size_t>(in_.gcount()));
    // A short last read sets failbit too, so badbit alone counts as an error.
    if (in_.bad()) return Error(ErrorKind::kIo, "read " + path_);
    return !in_.eof();
  }

 private:
  std::string path_;
  std::ifstream in_;
};

// "tarnwick-receiver-YYYYMMDD-HHMMSS.db" for a time in UTC.
std::string backupFileName(const Time& t) {
  const Civil c = t.UTC().ToCivil();
  char name[64];
  std::snprintf(name, sizeof name, "tarnwick-receiver-%04d%02d%02d-%02d%02d%02d.db", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  return name;
}

}  // namespace

void Handler::adminBackup(Response& w, const Request& r) const {
  if (store_->Backend() != "sqlite") return writeError(w, 501, kMySQLBackup);
  const std::string name = backupFileName(Time::Now());
  auto file = std::make_shared<TempFile>();
  if (auto made = store_->BackupTo(r.ctx, file->Path()); !made) {
    return WriteStoreFailure(w, r, kBackupLogLabel, "backup failed", made.error());
  }
  if (!file->Open()) {
    return WriteStoreFailure(w, r, kBackupLogLabel, "backup failed",
                             Error(ErrorKind::kIo, "open " + file->Path()));
  }
  w.Set("Content-Type", "application/vnd.sqlite3");
  w.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Set("X-Content-Type-Options", "nosniff");
  // The file goes with the last holder of the stream.
  w.stream = [file](const Context&, std::string& out) -> Result<bool> {
    auto more = file->Next(out);
    if (!more) Log(std::string(kBackupLogLabel) + ": " + more.error().message());
    return more;
  };
}

}  // namespace tarnwick::server
