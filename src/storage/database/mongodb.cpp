#include "storage/database/mongodb.hpp"

#include <atomic>
#include <string>

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "util/util.hpp"

namespace logcollector::storage::database {
namespace {

// Whether the last connection reached the database; as if it had before the
// first one.
std::atomic<bool> lastConnectReached{true};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extent of the object that the text starts with (after white space):
// up to the brace that closes it, strings and their escapes skipped. Empty
// when the text does not start with an object or never closes it.
std::string_view LeadingObject(std::string_view json) {
  std::size_t start = 0;
  while (start < json.size() && IsJsonSpace(json[start])) ++start;
  if (start == json.size() || json[start] != '{') return {};
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return json.substr(start, i + 1 - start);
    }
  }
  return {};
}

// The object that is the whole text, white space around it aside; empty when
// there is more: a valid object followed by a second one, or by a stray
// comma, is not valid JSON as a whole, although the driver's reader takes it.
std::string_view WholeObject(std::string_view json) {
  const std::string_view object = LeadingObject(json);
  if (object.empty()) return {};
  for (char c :
       json.substr(static_cast<std::size_t>(object.data() - json.data()) + object.size())) {
    if (!IsJsonSpace(c)) return {};
  }
  return object;
}

}  // namespace

model::MongoDBAuthrization DecodeAuth(std::string_view json) {
  model::MongoDBAuthrization auth;
  EnsureDriver();
  const std::string_view object = WholeObject(json);
  if (object.empty()) return auth;
  bson_t document;
  bson_error_t error;
  if (!bson_init_from_json(&document, object.data(), static_cast<ssize_t>(object.size()), &error)) {
    return auth;
  }
  struct Field {
    std::string_view key;
    std::string* value;
  } fields[] = {{"username", &auth.Username},
                {"password", &auth.Password},
                {"hostname", &auth.Hostname},
                {"port", &auth.Port}};
  bson_iter_t member;
  if (bson_iter_init(&member, &document)) {
    while (bson_iter_next(&member)) {
      for (const Field& field : fields) {
        if (!EqualsIgnoringCase(bson_iter_key(&member), field.key)) continue;
        if (BSON_ITER_HOLDS_UTF8(&member)) {
          std::uint32_t length = 0;
          const char* text = bson_iter_utf8(&member, &length);
          field.value->assign(text, length);
        }
      }
    }
  }
  bson_destroy(&document);
  return auth;
}

model::MongoDBAuthrization getAuth() {
  auto [text, error] = util::ReadFile(std::string(kCredentialsPath));
  // A file that cannot be opened, or that is refused unread (not a regular
  // file, too large), is said; a read that fails part-way keeps what was
  // read, and decoding then decides.
  if (error && text.empty()) {
    logger::Error(error);
    return {};
  }
  return DecodeAuth(text);
}

Connection ConnectDB() {
  EnsureDriver();
  Connection result;  // the deadline starts now
  DatabaseClient& connection = result.value;
  model::MongoDBAuthrization auth = getAuth();

  // The connection string is not shown in errors: it may carry secrets.
  const std::string uriText = "mongodb://" + auth.Hostname + auth.Port;
  bson_error_t error;
  Uri uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) {
    result.error = Failure("invalid connection string");
    return result;
  }
  mongoc_uri_set_username(uri.get(), auth.Username.c_str());
  mongoc_uri_set_password(uri.get(), auth.Password.c_str());
  mongoc_uri_set_auth_source(uri.get(), "admin");
  const std::int32_t remaining = connection.deadline.RemainingMs();
  if (remaining == 0) {
    result.error = Failure("deadline exceeded");
    return result;
  }
  for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                             MONGOC_URI_SOCKETTIMEOUTMS}) {
    mongoc_uri_set_option_as_int32(uri.get(), option, remaining);
  }

  connection.client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!connection.client) {
    result.error = Failure(std::string("cannot create client: ") + error.message);
    return result;
  }
  // The timeouts above bound each step alone; this bounds them together.
  connection.streams = std::make_unique<BoundedStreams>(connection.deadline);
  connection.streams->Attach(connection.client.get());
  mongoc_client_set_error_api(connection.client.get(), MONGOC_ERROR_API_VERSION_2);

  Document ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  ReadPrefs primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  Document reply;
  if (!mongoc_client_command_simple(connection.client.get(), "admin", ping.get(), primary.get(),
                                    reply.get(), &error)) {
    result.error = Failure(std::string("ping: ") + error.message);
    return result;
  }
  // Written only when it changes: every chunk's worker passes here, and
  // stores to one shared line would make them take turns for it.
  if (!lastConnectReached.load(std::memory_order_relaxed)) {
    lastConnectReached.store(true, std::memory_order_relaxed);
  }
  return result;
}

void SayConnectFailed() {
  // Said once to the event log for each time the database stops answering
  // (or never did): a line for every chunk would bury the rest there.
  if (lastConnectReached.exchange(false, std::memory_order_relaxed)) {
    logger::ServiceError(ResultCodes.DBConnectFailed);
  } else {
    logger::Error(ResultCodes.DBConnectFailed);
  }
}

Collection getCollection(mongoc_client_t* client, const char* name) {
  return Collection(mongoc_client_get_collection(client, "logdb", name));
}

}  // namespace logcollector::storage::database
