// Writes pcap traces of TCP conversations over IPv4 and Ethernet, fast
// enough for benchmark traces of gigabytes: the tests' and the benchmark's
// own generator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace borvane::test {

class TraceWriter {
 public:
  // Packets are `step` microseconds apart.
  explicit TraceWriter(const std::string& name, std::uint64_t step = 1)
      : file_(std::fopen(name.c_str(), "wb")), step_(step) {
    if (file_ == nullptr) throw std::runtime_error("cannot write " + name);
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    const std::uint32_t header[6] = {0xA1B2C3D4, 2 | 4u << 16, 0, 0, 262144, 1};
    std::fwrite(header, sizeof header, 1, file_);
  }
  ~TraceWriter() { std::fclose(file_); }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // The VLAN tags of the segments that follow, outer first: the outer one
  // 802.1ad where there are two, as a provider's QinQ frames carry them.
  void SetVlans(std::vector<std::uint16_t> vlans) { vlans_ = std::move(vlans); }

  // The next segment is stamped `seconds` after the trace's own clock,
  // which goes on as before after it.
  void StampAhead(std::uint32_t seconds) { ahead_ = seconds; }
  // The trace's own clock goes `seconds` on: nothing happens meanwhile.
  void Wait(std::uint64_t seconds) { clock_ += seconds * 1000000; }

  // The next segment's IP total length claims `extra` bytes more than it
  // carries, on a frame captured whole: a short frame.
  void ClaimMore(std::uint16_t extra) { claim_ = extra; }
  // The same, where the record's wire length says so too: a snapshot length
  // cut the `extra` bytes off.
  void CutOff(std::uint16_t extra) {
    claim_ = extra;
    cut_ = extra;
  }

  // One segment from `src`:`sport` to `dst`:`dport`; flags as in the TCP
  // header (0x02 SYN, 0x10 ACK, 0x01 FIN).
  void Segment(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
               std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const std::uint8_t* payload,
               std::size_t size) {
    frame_ = EthernetFrame(src, sport, dst, dport, seq, ack, flags, payload, size, std::exchange(claim_, 0));
    Emit();
  }

  // The Ethernet frame of such a segment, its IP length claiming `claim`
  // bytes more than it carries; the IP packet starts at byte 14.
  static std::vector<std::uint8_t> EthernetFrame(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                                 std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                                                 std::uint8_t flags, const std::uint8_t* payload,
                                                 std::size_t size, std::uint16_t claim = 0) {
    std::vector<std::uint8_t> frame(14 + 20 + 20, 0);
    std::uint8_t* f = frame.data();
    f[0] = f[6] = 0x02;
    f[12] = 0x08;
    std::uint8_t* ip = f + 14;
    const std::size_t total = 40 + size + claim;
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<std::uint16_t>(total));
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, src);
    Put32(ip + 16, dst);
    PutTcp(ip + 20, sport, dport, seq, ack, flags);
    frame.insert(frame.end(), payload, payload + size);
    return frame;
  }

  // The same over IPv6, from and to 16-byte addresses.
  void Segment6(const std::uint8_t* src, std::uint16_t sport, const std::uint8_t* dst, std::uint16_t dport,
                std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    frame_.assign(14 + 40 + 20, 0);
    std::uint8_t* f = frame_.data();
    f[0] = f[6] = 0x02;
    f[12] = 0x86;
    f[13] = 0xDD;
    std::uint8_t* ip = f + 14;
    ip[0] = 0x60;
    Put16(ip + 4, 20);
    ip[6] = 6;
    ip[7] = 64;
    std::copy(src, src + 16, ip + 8);
    std::copy(dst, dst + 16, ip + 24);
    PutTcp(ip + 40, sport, dport, seq, ack, flags);
    Emit();
  }

  // The first fragment of an IPv4 datagram `id` carrying TCP, with no
  // bytes of it: more fragments are to follow.
  void EmptyFirstFragment(std::uint32_t src, std::uint32_t dst, std::uint16_t id) {
    frame_.assign(14 + 20, 0);
    std::uint8_t* f = frame_.data();
    f[0] = f[6] = 0x02;
    f[12] = 0x08;
    std::uint8_t* ip = f + 14;
    ip[0] = 0x45;
    Put16(ip + 2, 20);
    Put16(ip + 4, id);
    ip[6] = 0x20;  // more fragments, at offset 0
    ip[8] = 64;
    ip[9] = 6;
    Put32(ip + 12, src);
    Put32(ip + 16, dst);
    Emit();
  }

 private:
  // Tags the frame with the VLANs set and writes it with its record.
  void Emit() {
    for (std::size_t i = vlans_.size(); i-- > 0;) {
      const std::uint16_t tpid = i == 0 && vlans_.size() > 1 ? 0x88A8 : 0x8100;
      const std::uint8_t tag[4] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                                   static_cast<std::uint8_t>(vlans_[i] >> 8),
                                   static_cast<std::uint8_t>(vlans_[i])};
      frame_.insert(frame_.begin() + 12, tag, tag + 4);
    }
    const std::uint32_t record[4] = {
        static_cast<std::uint32_t>(1797000000 + clock_ / 1000000) + std::exchange(ahead_, 0),
        static_cast<std::uint32_t>(clock_ % 1000000), static_cast<std::uint32_t>(frame_.size()),
        static_cast<std::uint32_t>(frame_.size() + std::exchange(cut_, 0))};
    clock_ += step_;
    std::fwrite(record, sizeof record, 1, file_);
    std::fwrite(frame_.data(), frame_.size(), 1, file_);
  }

  // A TCP header of 20 bytes, with a window of 65,535.
  static void PutTcp(std::uint8_t* tcp, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                     std::uint32_t ack, std::uint8_t flags) {
    Put16(tcp, sport);
    Put16(tcp + 2, dport);
    Put32(tcp + 4, seq);
    Put32(tcp + 8, ack);
    tcp[12] = 0x50;
    tcp[13] = flags;
    Put16(tcp + 14, 65535);
  }
  static void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
  }
  static void Put32(std::uint8_t* at, std::uint32_t value) {
    Put16(at, static_cast<std::uint16_t>(value >> 16));
    Put16(at + 2, static_cast<std::uint16_t>(value));
  }

  std::FILE* file_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint16_t> vlans_;
  std::uint16_t claim_ = 0;
  std::uint16_t cut_ = 0;
  std::uint32_t ahead_ = 0;
  std::uint64_t step_;
  std::uint64_t clock_ = 0;  // microseconds since the first packet
};

// One exchange over a connection of its own: client `c` port `cport` asks
// server 10.0.0.1 port 8080 with `request` (one segment), and the server's
// `response` follows in segments of `mss` bytes, then both FINs, the
// server's RST, or nothing. Interleaved with others by the caller, one
// packet per Step().
class Talk {
 public:
  enum class Ending { kFin, kRst, kNone };
  Talk(std::uint32_t client, std::uint16_t cport, std::string request, std::vector<std::uint8_t> response,
       std::size_t mss = 1448, Ending ending = Ending::kFin)
      : client_(client),
        cport_(cport),
        mss_(mss),
        ending_(ending),
        request_(std::move(request)),
        data_(std::move(response)) {}
  // The bytes of the response written so far.
  std::size_t Sent() const { return sent_; }
  // Writes the next packet; false once the exchange is over.
  bool Step(TraceWriter& trace) {
    static constexpr std::uint32_t kServer = 0x0A000001;
    const auto* request = reinterpret_cast<const std::uint8_t*>(request_.data());
    const auto acked = 101 + static_cast<std::uint32_t>(request_.size());
    switch (step_++) {
      case 0: trace.Segment(client_, cport_, kServer, 8080, 100, 0, 0x02, nullptr, 0); return true;
      case 1: trace.Segment(kServer, 8080, client_, cport_, 5000, 101, 0x12, nullptr, 0); return true;
      case 2:
        trace.Segment(client_, cport_, kServer, 8080, 101, 5001, 0x18, request, request_.size());
        return true;
      default: break;
    }
    if (sent_ < data_.size()) {
      const std::size_t size = std::min(mss_, data_.size() - sent_);
      trace.Segment(kServer, 8080, client_, cport_, 5001 + static_cast<std::uint32_t>(sent_), acked, 0x10,
                    data_.data() + sent_, size);
      sent_ += size;
      return true;
    }
    if (finished_) return false;
    finished_ = true;
    const auto end = 5001 + static_cast<std::uint32_t>(sent_);
    if (ending_ == Ending::kRst) trace.Segment(kServer, 8080, client_, cport_, end, acked, 0x04, nullptr, 0);
    if (ending_ == Ending::kFin) {
      trace.Segment(kServer, 8080, client_, cport_, end, acked, 0x11, nullptr, 0);
      trace.Segment(client_, cport_, kServer, 8080, acked, end + 1, 0x11, nullptr, 0);
    }
    return ending_ != Ending::kNone;
  }

 private:
  std::uint32_t client_;
  std::uint16_t cport_;
  std::size_t mss_;
  Ending ending_;
  std::string request_;
  std::vector<std::uint8_t> data_;
  std::size_t sent_ = 0;
  int step_ = 0;
  bool finished_ = false;
};

// A download of `body` behind HTTP headers.
class Download : public Talk {
 public:
  // `headers`: more header lines, each ending in CR LF.
  Download(std::uint32_t client, std::uint16_t cport, std::vector<std::uint8_t> body, std::size_t mss = 1448,
           const std::string& headers = "")
      : Talk(client, cport, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n", Framed(body, headers), mss) {}

 private:
  static std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body, const std::string& headers) {
    const std::string head =
        "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::uint8_t> data(head.begin(), head.end());
    data.insert(data.end(), body.begin(), body.end());
    return data;
  }
};

}  // namespace borvane::test
