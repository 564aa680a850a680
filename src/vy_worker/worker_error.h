// What can go wrong for a worker, by who is to blame: the coordinator
// refused (its own error text), the connection failed, the coordinator's
// answer broke the protocol, the coordinator could not be trusted, or
// something local (key file, quote source, bundle) failed first.
#pragma once

#include <string>

namespace vy::worker {

struct WorkerError {
  enum class Kind {
    Refused,               // {"ok":false,"error":text}: text is the coordinator's
    Connection,            // connect, read, write, time-out, closed early
    Protocol,              // an answer that is malformed or out of order
    CoordinatorUntrusted,  // identity, transcript signature or quote rejected
    Local,                 // key, quote source, files, report building
  };
  Kind kind = Kind::Local;
  std::string text;

  static WorkerError refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static WorkerError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static WorkerError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static WorkerError untrusted(std::string t) { return {Kind::CoordinatorUntrusted, std::move(t)}; }
  static WorkerError local(std::string t) { return {Kind::Local, std::move(t)}; }

  bool operator==(const WorkerError&) const = default;
};

// "refused", "connection", "protocol", "coordinator_untrusted", "local".
const char* worker_error_kind_name(WorkerError::Kind k);

}  // namespace vy::worker
