#pragma once

#include <string>

namespace logcollector::model {

// A result object without fields; its log text is "{}".
struct EmptyObject {};

inline void AppendText(std::string& out, const EmptyObject&) { out += "{}"; }

// Credentials of the database server, read from the credentials file.
struct MongoDBAuthrization {
  std::string Username;
  std::string Password;
  std::string Hostname;
  std::string Port;
};

// One stored log chunk, written under the keys "date", "time", "name",
// "data" and "address", in that order.
struct MongoFields {
  std::string Date;
  std::string Time;
  std::string Name;
  std::string Data;
  std::string Address;

  bool operator==(const MongoFields&) const = default;
};

}  // namespace logcollector::model
