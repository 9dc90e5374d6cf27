// Record layer throughput against the raw cipher it is built on: WriteRecord
// and ReadRecord of one packet each, next to a bare ChaCha20-Poly1305 seal
// and open of the same size with a ready EVP context. The ratio of the two
// is the cost of framing, counters and the one write per record.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "orlo/record.h"

namespace tavro::orlo {
namespace {

// SinkWriter takes every record and keeps only the last, as a connection
// would take it without the benchmark measuring a socket.
class SinkWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    last.assign(data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> last;
};

// RepeatReader serves the same bytes forever.
class RepeatReader : public Reader {
 public:
  explicit RepeatReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ = (pos_ + n) % bytes_.size();
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

crypto::Key TestKey(uint8_t seed) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

void BM_WriteRecord(benchmark::State& state) {
  auto keys = NewSessionKeys(TestKey(1), TestKey(2)).value();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  SinkWriter sink;
  for (auto _ : state) {
    if (!keys.WriteRecord(sink, RecordData, payload)) state.SkipWithError("write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Opening needs a record sealed with the counter the reader expects, so the
// reader's counter is put back after each read; the cipher work is the same.
void BM_ReadRecord(benchmark::State& state) {
  auto sender = NewSessionKeys(TestKey(1), TestKey(2)).value();
  auto receiver = NewSessionKeys(TestKey(2), TestKey(1)).value();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  SinkWriter sink;
  (void)sender.WriteRecord(sink, RecordData, payload);
  RepeatReader reader(sink.last);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    receiver.RecvN = 0;
    auto rec = receiver.ReadRecordInto(reader, buf);
    if (!rec) state.SkipWithError("read");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ReadRecordFresh(benchmark::State& state) {
  auto sender = NewSessionKeys(TestKey(1), TestKey(2)).value();
  auto receiver = NewSessionKeys(TestKey(2), TestKey(1)).value();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  SinkWriter sink;
  (void)sender.WriteRecord(sink, RecordData, payload);
  RepeatReader reader(sink.last);
  for (auto _ : state) {
    receiver.RecvN = 0;
    auto rec = receiver.ReadRecord(reader);
    if (!rec) state.SkipWithError("read");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// SealRecord into a send buffer (what the session does: the record is
// built where it leaves from, with no write and no copy after sealing).
void BM_SealRecord(benchmark::State& state) {
  auto keys = NewSessionKeys(TestKey(1), TestKey(2)).value();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  std::vector<uint8_t> out(SealedRecordLen(payload.size()));
  for (auto _ : state) {
    if (!keys.SealRecord(out, RecordData, payload)) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenRecord in place; the copy stands for the bytes arriving in the
// reader's buffer (the TLS layer's decryption puts them there), as in
// BM_RawOpen.
void BM_OpenRecordInPlace(benchmark::State& state) {
  auto sender = NewSessionKeys(TestKey(1), TestKey(2)).value();
  auto receiver = NewSessionKeys(TestKey(2), TestKey(1)).value();
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  std::vector<uint8_t> wire(SealedRecordLen(payload.size()));
  (void)sender.SealRecord(wire, RecordData, payload);
  std::vector<uint8_t> buf(wire.size());
  for (auto _ : state) {
    std::copy(wire.begin(), wire.end(), buf.begin());
    receiver.RecvN = 0;
    auto n = RecordBodyLen(buf);
    auto rec = receiver.OpenRecord(std::span(buf).subspan(kRecordHeaderLen, n ? *n : 0));
    if (!rec) state.SkipWithError("open");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// RawCipher is the baseline: one context keyed once, nonce set per message,
// plaintext of type byte plus payload sealed in place.
struct RawCipher {
  explicit RawCipher(bool seal) : ctx(EVP_CIPHER_CTX_new()) {
    const crypto::Key key = TestKey(1);
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, seal ? 1 : 0);
  }
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

void BM_RawSeal(benchmark::State& state) {
  RawCipher c(true);
  const size_t len = 1 + static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16, 0xAB);
  uint8_t nonce[12] = {};
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(c.ctx, buf.data(), &n, buf.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(c.ctx, buf.data() + len, &n);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + len);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  RawCipher s(true);
  RawCipher c(false);
  const size_t len = 1 + static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16, 0xAB);
  uint8_t nonce[12] = {};
  int n = 0;
  EVP_EncryptInit_ex(s.ctx, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(s.ctx, sealed.data(), &n, sealed.data(), static_cast<int>(len));
  EVP_EncryptFinal_ex(s.ctx, sealed.data() + len, &n);
  EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + len);
  std::vector<uint8_t> buf(sealed.size());
  for (auto _ : state) {
    // The copy stands for the read from the stream that ReadRecord does.
    std::copy(sealed.begin(), sealed.end(), buf.begin());
    EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + len);
    EVP_DecryptUpdate(c.ctx, buf.data(), &n, buf.data(), static_cast<int>(len));
    if (EVP_DecryptFinal_ex(c.ctx, buf.data() + len, &n) != 1) state.SkipWithError("open");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_WriteRecord)->Arg(1280)->Arg(64);
BENCHMARK(BM_SealRecord)->Arg(1280)->Arg(64);
BENCHMARK(BM_RawSeal)->Arg(1280)->Arg(64);
BENCHMARK(BM_ReadRecord)->Arg(1280)->Arg(64);
BENCHMARK(BM_ReadRecordFresh)->Arg(1280)->Arg(64);
BENCHMARK(BM_OpenRecordInPlace)->Arg(1280)->Arg(64);
BENCHMARK(BM_RawOpen)->Arg(1280)->Arg(64);

}  // namespace
}  // namespace tavro::orlo

BENCHMARK_MAIN();
