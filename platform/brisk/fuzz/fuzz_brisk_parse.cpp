// Arbitrary bytes through the compact record parser and its builders.
#include "Brisk/Brisk.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
// Feeds arbitrary bytes to the parser through a complex builder with two named builders and a
// default, each a Sink. It then hashes and classifies the message id. The complex builder owns the
// sinks, so releasing it frees them after the parser is released.
class Sink : public Brisk::IBuilder {
public:
  void release() override { delete this; }
  int id() override { return 1; }
  void onInteger(void *, int tag, int64_t v) override {
    // Unsigned addition wraps on overflow, so any input values are well defined.
    sum += static_cast<uint64_t>(tag) + static_cast<uint64_t>(v);
  }
  void onString(void *, int, const char *v) override { text = v; }
  uint64_t sum = 0;
  std::string text;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Brisk::IComplexBuilder *cb = Brisk::createComplexBuilder();
  cb->registerBuilder("LoginResp", new Sink);
  cb->registerBuilder("Response", new Sink);
  cb->setDefaultBuilder(new Sink);
  Brisk::IParser *parser = Brisk::createParser();
  parser->setBuilder(cb);
  parser->parse(data, size);
  (void)Brisk::isDasMsg(parser->getId(data, size));
  parser->release();
  cb->release();
  return 0;
}
