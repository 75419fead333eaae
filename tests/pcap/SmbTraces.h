// SMB2 messages and the connections that carry them, written as traces:
// what the SMB tests build their cases from, each message as a client or
// server sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcap/TraceWriter.h"

namespace borvane::test::smb_traces {

using Message = std::vector<std::uint8_t>;
using FileId = std::vector<std::uint8_t>;  // 16 bytes

inline void Put(Message& m, std::size_t at, std::uint64_t value, int size) {
  if (m.size() < at + static_cast<std::size_t>(size)) m.resize(at + static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i)
    m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline FileId Id(std::uint8_t n) {
  FileId id(16, 0);
  id[0] = n;
  id[8] = static_cast<std::uint8_t>(0x80 | n);
  return id;
}
inline const FileId kRelatedId = FileId(16, 0xFF);

inline std::string Utf16(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) out += {c, '\0'};
  return out;
}

struct Head {
  std::uint16_t command;
  std::uint64_t messageId;
  bool response = false;
  std::uint32_t status = 0;
  std::uint64_t session = 0x1111;
  std::uint32_t tree = 7;
  bool related = false;
  bool async = false;
};

// A header and its fixed part of `size` bytes.
inline Message Start(const Head& head, std::size_t size) {
  Message m(64 + size, 0);
  m[0] = 0xFE, m[1] = 'S', m[2] = 'M', m[3] = 'B';
  Put(m, 4, 64, 2);
  Put(m, 8, head.status, 4);
  Put(m, 12, head.command, 2);
  Put(m, 16, (head.response ? 1u : 0u) | (head.async ? 2u : 0u) | (head.related ? 4u : 0u), 4);
  Put(m, 24, head.messageId, 8);
  Put(m, 36, head.tree, 4);
  Put(m, 40, head.session, 8);
  return m;
}

inline void Append(Message& m, const std::string& bytes) {
  m.insert(m.end(), bytes.begin(), bytes.end());
}

inline void PutId(Message& m, std::size_t at, const FileId& id) {
  std::copy(id.begin(), id.end(), m.begin() + static_cast<long>(at));
}

inline Message NegotiateAnswer(const std::string& guid, std::uint16_t dialect = 0x0311) {
  Message m = Start({.command = 0, .messageId = 0, .response = true, .session = 0, .tree = 0}, 64);
  Put(m, 64, 65, 2);
  Put(m, 68, dialect, 2);
  for (std::size_t i = 0; i < 16; ++i) m[72 + i] = static_cast<std::uint8_t>(guid[i % guid.size()]);
  return m;
}

inline Message TreeConnect(std::uint64_t id, const std::string& path) {
  Message m = Start({.command = 3, .messageId = id, .tree = 0}, 8);
  Put(m, 64, 9, 2);
  Put(m, 68, 72, 2);
  Put(m, 70, Utf16(path).size(), 2);
  Append(m, Utf16(path));
  return m;
}

inline Message TreeAnswer(std::uint64_t id, std::uint32_t tree, std::uint8_t type = 1) {
  Message m = Start({.command = 3, .messageId = id, .response = true, .tree = tree}, 16);
  Put(m, 64, 16, 2);
  m[66] = type;
  return m;
}

inline Message Create(std::uint64_t id, const std::string& name, std::uint32_t tree = 7) {
  Message m = Start({.command = 5, .messageId = id, .tree = tree}, 56);
  Put(m, 64, 57, 2);
  Put(m, 64 + 44, 120, 2);
  Put(m, 64 + 46, Utf16(name).size(), 2);
  Append(m, Utf16(name));
  return m;
}

inline Message CreateAnswer(std::uint64_t id, const FileId& file, std::uint64_t endOfFile,
                            std::uint32_t status = 0, bool related = false) {
  Message m =
      Start({.command = 5, .messageId = id, .response = true, .status = status, .related = related}, 88);
  Put(m, 64, 89, 2);
  Put(m, 64 + 48, endOfFile, 8);
  PutId(m, 64 + 64, file);
  return m;
}

inline Message Read(std::uint64_t id, const FileId& file, std::uint64_t offset, std::uint32_t length,
                    bool related = false) {
  Message m = Start({.command = 8, .messageId = id, .related = related}, 48);
  Put(m, 64, 49, 2);
  Put(m, 68, length, 4);
  Put(m, 72, offset, 8);
  PutId(m, 80, file);
  return m;
}

inline Message ReadAnswer(std::uint64_t id, const std::string& data, std::uint32_t status = 0,
                          bool related = false) {
  Message m =
      Start({.command = 8, .messageId = id, .response = true, .status = status, .related = related}, 16);
  Put(m, 64, 17, 2);
  if (status != 0) return m;
  m[66] = 80;
  Put(m, 68, data.size(), 4);
  Append(m, data);
  return m;
}

inline Message Pending(std::uint16_t command, std::uint64_t id) {
  Message m =
      Start({.command = command, .messageId = id, .response = true, .status = 0x103, .async = true}, 8);
  Put(m, 64, 9, 2);
  return m;
}

inline Message Write(std::uint64_t id, const FileId& file, std::uint64_t offset, const std::string& data) {
  Message m = Start({.command = 9, .messageId = id}, 48);
  Put(m, 64, 49, 2);
  Put(m, 66, 112, 2);
  Put(m, 68, data.size(), 4);
  Put(m, 72, offset, 8);
  PutId(m, 80, file);
  Append(m, data);
  return m;
}

inline Message WriteAnswer(std::uint64_t id, std::uint32_t count, std::uint32_t status = 0) {
  Message m = Start({.command = 9, .messageId = id, .response = true, .status = status}, 16);
  Put(m, 64, 17, 2);
  Put(m, 68, count, 4);
  return m;
}

inline Message Close(std::uint64_t id, const FileId& file, bool postQuery = false) {
  Message m = Start({.command = 6, .messageId = id}, 24);
  Put(m, 64, 24, 2);
  Put(m, 66, postQuery ? 1 : 0, 2);
  PutId(m, 72, file);
  return m;
}

inline Message CloseAnswer(std::uint64_t id, bool postQuery, std::uint64_t endOfFile) {
  Message m = Start({.command = 6, .messageId = id, .response = true}, 60);
  Put(m, 64, 60, 2);
  Put(m, 66, postQuery ? 1 : 0, 2);
  Put(m, 64 + 48, endOfFile, 8);
  return m;
}

// A QUERY_INFO of a file's FILE_ALL_INFORMATION, and its answer telling
// its end of file.
inline Message QueryInfo(std::uint64_t id, const FileId& file) {
  Message m = Start({.command = 16, .messageId = id}, 40);
  Put(m, 64, 41, 2);
  m[66] = 1;   // a file's
  m[67] = 18;  // FileAllInformation
  PutId(m, 64 + 24, file);
  return m;
}

inline Message QueryInfoAnswer(std::uint64_t id, std::uint64_t endOfFile) {
  Message m = Start({.command = 16, .messageId = id, .response = true}, 8);
  Put(m, 64, 9, 2);
  Put(m, 66, 72, 2);
  Put(m, 68, 100, 4);
  Message info(100, 0);
  Put(info, 48, endOfFile, 8);
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// A SET_INFO of a file's end of file (class 20), or of its name (class 10).
inline Message SetInfo(std::uint64_t id, const FileId& file, std::uint8_t infoClass, const Message& buffer) {
  Message m = Start({.command = 17, .messageId = id}, 32);
  Put(m, 64, 33, 2);
  m[66] = 1;
  m[67] = infoClass;
  Put(m, 68, buffer.size(), 4);
  Put(m, 72, 96, 2);
  PutId(m, 64 + 16, file);
  m.insert(m.end(), buffer.begin(), buffer.end());
  return m;
}
inline Message EndOfFile(std::uint64_t size) {
  Message buffer(8, 0);
  Put(buffer, 0, size, 8);
  return buffer;
}
inline Message RenameTo(const std::string& name) {
  Message buffer(20, 0);
  Put(buffer, 16, Utf16(name).size(), 4);
  Append(buffer, Utf16(name));
  return buffer;
}

inline Message Answer(std::uint16_t command, std::uint64_t id, std::uint32_t status = 0) {
  Message m = Start({.command = command, .messageId = id, .response = true, .status = status}, 8);
  Put(m, 64, 2, 2);
  return m;
}

// Messages chained in one frame, each but the last padded to 8 bytes and
// pointing to the next.
inline Message Frame(std::vector<Message> messages) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    if (i + 1 < messages.size()) {
      m.resize((m.size() + 7) / 8 * 8);
      Put(m, 20, m.size(), 4);
    }
    length += m.size();
  }
  Message frame(4 + length, 0);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::size_t at = 4;
  for (const Message& m : messages) {
    std::copy(m.begin(), m.end(), frame.begin() + static_cast<long>(at));
    at += m.size();
  }
  return frame;
}
inline Message Frame(Message message) {
  return Frame(std::vector<Message>{std::move(message)});
}

// One TCP connection between a client and a server on `port`, its
// segments written as each side sends.
class Connection {
 public:
  Connection(TraceWriter& trace, std::uint16_t cport, std::uint16_t port = 445,
             std::uint32_t client = 0x0A010002, bool handshake = true)
      : trace_(trace), client_(client), cport_(cport), port_(port) {
    if (handshake) {
      trace_.Segment(client_, cport_, kServer, port_, cseq_++, 0, 0x02, nullptr, 0);
      trace_.Segment(kServer, port_, client_, cport_, sseq_++, cseq_, 0x12, nullptr, 0);
    } else {
      ++cseq_, ++sseq_;
    }
  }
  void Client(const Message& bytes) { Send(true, bytes); }
  void Server(const Message& bytes) { Send(false, bytes); }
  // Bytes the capture missed: the sender's sequence goes on past them.
  void LoseServer(std::size_t bytes) { sseq_ += static_cast<std::uint32_t>(bytes); }
  void End() {
    trace_.Segment(kServer, port_, client_, cport_, sseq_, cseq_, 0x11, nullptr, 0);
    trace_.Segment(client_, cport_, kServer, port_, cseq_, sseq_ + 1, 0x11, nullptr, 0);
  }
  static constexpr std::uint32_t kServer = 0x0A000001;

 private:
  void Send(bool fromClient, const Message& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 1448) {
      const std::size_t size = std::min<std::size_t>(1448, bytes.size() - at);
      if (fromClient) {
        trace_.Segment(client_, cport_, kServer, port_, cseq_, sseq_, 0x18, bytes.data() + at, size);
        cseq_ += static_cast<std::uint32_t>(size);
      } else {
        trace_.Segment(kServer, port_, client_, cport_, sseq_, cseq_, 0x18, bytes.data() + at, size);
        sseq_ += static_cast<std::uint32_t>(size);
      }
    }
  }
  TraceWriter& trace_;
  std::uint32_t client_;
  std::uint16_t cport_, port_;
  std::uint32_t cseq_ = 1000, sseq_ = 9000;
};

}  // namespace borvane::test::smb_traces
