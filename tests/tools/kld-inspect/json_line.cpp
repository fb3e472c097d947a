#include "tests/tools/kld-inspect/json_line.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/utf16.h"

namespace kld::inspect {

namespace {

// The outputs of the lines that ended, lent again to the next ones; one per
// line alive at once.
std::vector<std::unique_ptr<LineOutput>>& spare_outputs() {
  thread_local std::vector<std::unique_ptr<LineOutput>> spare;
  return spare;
}

std::unique_ptr<LineOutput> lend_output() {
  auto& spare = spare_outputs();
  if (spare.empty()) return std::make_unique<LineOutput>();
  std::unique_ptr<LineOutput> out = std::move(spare.back());
  spare.pop_back();
  return out;
}

}  // namespace

const std::string& LineOutput::text() {
  (void)flush();
  return text_;
}

void LineOutput::clear() {
  (void)flush();
  text_.clear();
}

JsonLine::JsonLine() : out_(lend_output()), writer_(*out_), json_(writer_) {}

JsonLine::~JsonLine() {
  out_->clear();
  spare_outputs().push_back(std::move(out_));
}

void JsonLine::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (filled_ & 1) json_.raw(",");
  filled_ |= 1;
}

JsonLine& JsonLine::open(std::string_view bracket) {
  before_value();
  json_.raw(bracket);
  if (depth_ == MAX_DEPTH) std::abort();
  ++depth_;
  filled_ <<= 1;
  return *this;
}

JsonLine& JsonLine::close(std::string_view bracket) {
  --depth_;
  filled_ >>= 1;
  json_.raw(bracket);
  return *this;
}

JsonLine& JsonLine::key(std::string_view name) {
  before_value();
  json_.string(name).raw(":");
  after_key_ = true;
  return *this;
}

JsonLine& JsonLine::value(std::string_view text) {
  before_value();
  // The writer tells UTF-8 as it escapes: the text is looked at once.
  if (!json_.string_if_utf8(text)) json_.string(kld::base::utf8_lossy(text));
  return *this;
}

JsonLine& JsonLine::value(bool v) {
  before_value();
  json_.boolean(v);
  return *this;
}

JsonLine& JsonLine::value(double v) {
  before_value();
  json_.f64_or_null(v);
  return *this;
}

JsonLine& JsonLine::value(std::span<const std::string> texts) {
  begin_array();
  for (const std::string& t : texts) value(t);
  return end_array();
}

JsonLine& JsonLine::null() {
  before_value();
  json_.null();
  return *this;
}

JsonLine& JsonLine::unsigned_value(std::uint64_t v) {
  before_value();
  json_.u64(v);
  return *this;
}

JsonLine& JsonLine::signed_value(std::int64_t v) {
  before_value();
  json_.i64(v);
  return *this;
}

bool JsonLine::finish() {
  json_.raw("\n");
  if (auto status = json_.status(); !status) {
    std::fprintf(stderr, "JSON line not written: %s\n", status.error().message().c_str());
    return false;
  }
  return true;
}

bool JsonLine::append_to(std::string& out) {
  if (!finish()) return false;
  out += out_->text();
  return true;
}

bool JsonLine::print() {
  if (!finish()) return false;
  const std::string& text = out_->text();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    std::fprintf(stderr, "write to standard output failed\n");
    return false;
  }
  return true;
}

}  // namespace kld::inspect
