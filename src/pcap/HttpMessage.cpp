#include "pcap/HttpMessage.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "pcap/Coding.h"

namespace borvane::pcap {
namespace {

// A request's host and target are kept to at most this many bytes each.
constexpr std::size_t kKept = 8 * 1024;

void Keep(BodyFacts& facts, std::string& into, const char* at, std::size_t length) {
  const std::size_t room = kKept - std::min(kKept, into.size());
  if (length > room) facts.truncated = true;
  into.append(at, std::min(length, room));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json TextList(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(TextValue(text));
  return list;
}

}  // namespace

void ListCodings(const std::string& value, std::vector<std::string>& into) {
  std::size_t at = 0;
  while (at <= value.size()) {
    std::size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string token = value.substr(at, end - at);
    // Parameters (";q=...") are not part of the name.
    token = token.substr(0, token.find(';'));
    const auto first = token.find_first_not_of(" \t");
    const auto last = token.find_last_not_of(" \t");
    if (first != std::string::npos) into.push_back(Lower(token.substr(first, last - first + 1)));
    at = end + 1;
  }
}

HttpMessage::HttpMessage() = default;
HttpMessage::~HttpMessage() = default;

void HttpMessage::Target(const char* at, std::size_t length) {
  Keep(facts, facts.target, at, length);
}

void HttpMessage::Field(const char* at, std::size_t length) {
  Commit();
  field_.append(at, length);
}

void HttpMessage::Value(const char* at, std::size_t length) {
  value_.append(at, length);
  inValue_ = true;
}

void HttpMessage::Commit() {
  if (!inValue_) return;
  // The length first: a message has many headers, and few are these.
  auto is = [&](std::string_view name) {
    return field_.size() == name.size() && strncasecmp(field_.data(), name.data(), name.size()) == 0;
  };
  if (is("content-encoding")) ListCodings(value_, facts.contentCoding);
  if (is("transfer-encoding")) ListCodings(value_, facts.transferCoding);
  if (is("content-length")) contentLength = true;
  if (is("content-type") && !facts.contentType) facts.contentType = value_;
  if (is("content-range") && !facts.contentRange) facts.contentRange = value_;
  if (is("etag") && !facts.etag) facts.etag = value_;
  if (is("upgrade")) {
    // A list of protocols, read as a coding list is.
    std::vector<std::string> protocols;
    ListCodings(value_, protocols);
    if (std::find(protocols.begin(), protocols.end(), "h2c") != protocols.end()) facts.h2c = true;
  }
  if (is("host") && facts.host.empty()) Keep(facts, facts.host, value_.data(), value_.size());
  field_.clear();
  value_.clear();
  inValue_ = false;
}

std::vector<std::string> HttpMessage::CodingsToUndo() const {
  std::vector<std::string> codings;
  if (!facts.InPieces())
    for (const std::string& coding : facts.contentCoding)
      if (coding != "identity" && coding != "chunked") codings.push_back(coding);
  const auto& transfer = facts.transferCoding;
  std::size_t count = transfer.size();
  if (dechunked && count > 0 && transfer.back() == "chunked") --count;
  for (std::size_t i = 0; i < count; ++i)
    if (transfer[i] != "identity") codings.push_back(transfer[i]);
  return codings;
}

Json FactsJson(const BodyFacts& facts) {
  Json http;
  http["method"] = TextValue(facts.method);
  http["host"] = TextValue(facts.host);
  http["target"] = TextValue(facts.target);
  http["status"] = facts.status ? Json(*facts.status) : Json(nullptr);
  http["content_type"] = facts.contentType ? TextValue(*facts.contentType) : Json(nullptr);
  std::vector<std::string> content, transfer;
  for (const auto& coding : facts.contentCoding)
    if (coding != "identity") content.push_back(coding);
  for (const auto& coding : facts.transferCoding)
    if (coding != "identity") transfer.push_back(coding);
  http["content_coding"] = TextList(content);
  http["transfer_coding"] = TextList(transfer);
  http["exchange"] = facts.exchange;
  http["paired"] = facts.paired;
  http["cl_and_te"] = facts.clAndTe;
  http["raw_range"] = {facts.rawStart, facts.rawEnd};
  if (!facts.undecoded.empty()) http["undecoded"] = TextList(facts.undecoded);
  if (facts.truncated) http["truncated"] = true;
  if (facts.fault) http["fault"] = *facts.fault;
  if (facts.stopped != nullptr) http["stopped"] = facts.stopped;
  return http;
}

}  // namespace borvane::pcap
