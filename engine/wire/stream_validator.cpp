/*
 * Both accept overloads run the document through encode, then check it against the stream's state,
 * and advance that state last. They share expected_, the next sequence number, and terminal_seen_,
 * which the receipt sets to close the stream.
 */
#include "engine/wire/stream_validator.h"

#include <utility>

#include "engine/wire/contract_error.h"
#include "engine/wire/field_checks.h"

namespace nerrin::wire {

StreamValidator::StreamValidator(std::string request_id) : request_id_(std::move(request_id)) {
  if (!check::is_identifier(request_id_)) reject("stream request_id is not a valid identifier");
}

int64_t StreamValidator::accept(const Event& event) {
  // The result is dropped; the call is here because it throws on a malformed event before any
  // ordering check runs.
  encode(event);
  if (terminal_seen_) reject("stream: event after the terminal receipt");
  if (event.request_id != request_id_) reject("stream: event belongs to another request");
  if (event.sequence != expected_) {
    reject("stream: event sequence " + std::to_string(event.sequence) + " where " + std::to_string(expected_) +
           " was expected");
  }
  if (event.sequence == 0 && event.kind != "accepted") reject("stream: the first event must be accepted");
  // Assigned after all checks, so a corrected event can still use the number of a rejected one.
  expected_ = event.sequence + 1;
  return event.sequence;
}

int64_t StreamValidator::accept(const Receipt& receipt) {
  encode(receipt);
  if (terminal_seen_) reject("stream: second terminal receipt");
  if (receipt.request_id != request_id_) reject("stream: receipt belongs to another request");
  // Before any event expected_ is 0, so a receipt numbered 0 is a complete stream.
  if (receipt.terminal_sequence != expected_) {
    reject("stream: terminal_sequence " + std::to_string(receipt.terminal_sequence) + " where " +
           std::to_string(expected_) + " was expected");
  }
  expected_ = receipt.terminal_sequence + 1;
  terminal_seen_ = true;
  return receipt.terminal_sequence;
}

}  // namespace nerrin::wire
