// Save type 2: every chunk becomes one document in the database. The
// storing itself is database::Insert (storage/database), which takes
// the chunk apart with util::ParseLogInfo and util::ParseLogData; with a
// spool, database::SpooledStore keeps it first.

#include "storage/chunk_sink.hpp"
#include "storage/database/mongodb.hpp"
#include "storage/database/spooled_store.hpp"

namespace logcollector::storage {
namespace {

class DatabaseSink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view chunk, const std::string& address) override {
    return database::Insert(chunk, address);
  }
  logger::LogType Kind() const override { return logger::LogTypeDatabase; }
};

class SpooledDatabaseSink final : public ChunkSink {
 public:
  explicit SpooledDatabaseSink(std::shared_ptr<database::SpooledStore> spool)
      : spool_(std::move(spool)) {}

  LoggedCode Store(std::string_view chunk, const std::string& address) override {
    return spool_->Store(chunk, address);
  }
  logger::LogType Kind() const override { return logger::LogTypeDatabase; }
  void Start() override { spool_->Start(); }
  void Stopping() override { spool_->Stopping(); }
  void Stop() override { spool_->Stop(); }

  void Describe(metrics::ExpositionPage& page) const override {
    const database::SpoolStatus status = spool_->Status();
    page.Gauge("logcollector_spool_bytes", "Size of the spool's files on disk.", status.bytes);
    page.Gauge("logcollector_spool_chunks",
               "Chunks in the spool: held back, or stored and not yet removed.", status.chunks);
    page.Counter("logcollector_spool_replayed_total",
                 "Chunks that the replay stored from the spool.", status.replayed);
    page.Gauge("logcollector_spool_full",
               "1 while reading is held because the spool is at its bound.",
               std::uint64_t{status.full ? 1u : 0u});
    page.Counters("logcollector_spool_quarantined_total",
                  "Records moved to the quarantine file, by reason: damaged (failed their "
                  "check) or refused (by the database, for good).",
                  "reason",
                  {{"damaged", status.quarantinedDamaged}, {"refused", status.quarantinedRefused}});
  }

 private:
  const std::shared_ptr<database::SpooledStore> spool_;
};

}  // namespace

std::unique_ptr<ChunkSink> MakeDatabaseSink() { return std::make_unique<DatabaseSink>(); }

std::unique_ptr<ChunkSink> MakeSpooledDatabaseSink(std::shared_ptr<database::SpooledStore> spool) {
  return std::make_unique<SpooledDatabaseSink>(std::move(spool));
}

}  // namespace logcollector::storage
