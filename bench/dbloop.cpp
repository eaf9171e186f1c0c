// The database sink's per-chunk sequence done with the driver alone, as the
// yardstick for the service, and the benchmark's view of a collection.
//
//   dbloop loop HOST:PORT USER PASSWORD THREADS DOCUMENTS_PER_THREAD
//       connect, authenticate, ping, insert one document, disconnect, in a
//       tight loop on several threads; prints "documents N seconds S"
//   dbloop count HOST:PORT USER PASSWORD DATABASE COLLECTION
//       prints the number of documents in the collection
//   dbloop estimate HOST:PORT USER PASSWORD DATABASE COLLECTION
//       the same from the collection's metadata: cheap enough to poll
//   dbloop drop HOST:PORT USER PASSWORD DATABASE COLLECTION

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

mongoc_client_t* NewClient(const std::string& server, const char* user, const char* password,
                           std::int32_t timeoutMs = 3000) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(("mongodb://" + server).c_str(), &error);
  if (uri == nullptr) return nullptr;
  mongoc_uri_set_username(uri, user);
  mongoc_uri_set_password(uri, password);
  mongoc_uri_set_auth_source(uri, "admin");
  for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                             MONGOC_URI_SOCKETTIMEOUTMS}) {
    mongoc_uri_set_option_as_int32(uri, option, timeoutMs);
  }
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  return client;
}

bool StoreOne(const std::string& server, const char* user, const char* password) {
  bson_error_t error;
  mongoc_client_t* client = NewClient(server, user, password);
  bool ok = client != nullptr;
  if (ok) {
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    ok = mongoc_client_command_simple(client, "admin", ping, primary, nullptr, &error);
    mongoc_read_prefs_destroy(primary);
    bson_destroy(ping);
  }
  if (ok) {
    mongoc_collection_t* collection = mongoc_client_get_collection(client, "logdb", "loop");
    bson_t* document =
        BCON_NEW("date", "2024-05-01", "time", "12:00:00.000", "name", "host", "data",
                 " app 4242 ID47 - short line\n", "address", "127.0.0.1:40000");
    ok = mongoc_collection_insert_one(collection, document, nullptr, nullptr, &error);
    bson_destroy(document);
    mongoc_collection_destroy(collection);
  }
  if (client != nullptr) mongoc_client_destroy(client);
  return ok;
}

// count or drop
int Collection(const std::string& mode, char** argv) {
  // Counting a large collection takes the server a while.
  mongoc_client_t* client = NewClient(argv[0], argv[1], argv[2], 120000);
  if (client == nullptr) return 1;
  mongoc_collection_t* collection = mongoc_client_get_collection(client, argv[3], argv[4]);
  bson_error_t error;
  bool ok = true;
  if (mode == "estimate") {
    const int64_t count =
        mongoc_collection_estimated_document_count(collection, nullptr, nullptr, nullptr, &error);
    ok = count >= 0;
    if (ok) std::printf("%lld\n", static_cast<long long>(count));
  } else if (mode == "count") {
    bson_t filter = BSON_INITIALIZER;
    int64_t count =
        mongoc_collection_count_documents(collection, &filter, nullptr, nullptr, nullptr, &error);
    ok = count >= 0;
    if (ok) std::printf("%lld\n", static_cast<long long>(count));
  } else {
    mongoc_collection_drop(collection, &error);  // absent is fine
  }
  if (!ok) std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.message);
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  return ok ? 0 : 1;
}

int Loop(char** argv) {
  const std::string server = argv[0];
  const int threads = std::atoi(argv[3]);
  const int perThread = std::atoi(argv[4]);
  std::vector<int> stored(threads, 0);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) stored[t] += StoreOne(server, argv[1], argv[2]) ? 1 : 0;
    });
  }
  for (auto& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int total = 0;
  for (int count : stored) total += count;
  std::printf("documents %d seconds %f\n", total, seconds);
  return total == threads * perThread ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "loop" || mode == "count" || mode == "estimate" || mode == "drop") && argc == 7)) {
    std::fprintf(stderr,
                 "usage: dbloop loop HOST:PORT USER PASSWORD THREADS DOCUMENTS_PER_THREAD\n"
                 "       dbloop count|drop HOST:PORT USER PASSWORD DATABASE COLLECTION\n");
    return 2;
  }
  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);
  const int status = mode == "loop" ? Loop(argv + 2) : Collection(mode, argv + 2);
  mongoc_cleanup();
  return status;
}
