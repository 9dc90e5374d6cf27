// One instance per user on Windows: not claimed here yet; the Windows window
// host brings its own claim. Until then every start is the first and later
// starts are never handed anything.
#include "clientui/single_instance.h"

namespace tavro::clientui {

namespace {

class NoListener final : public InstanceListener {
 public:
  void Serve(std::function<void(std::vector<std::string>)>) override {}
  void Stop() override {}
};

}  // namespace

Result<std::unique_ptr<InstanceListener>> ClaimInstance(std::span<const std::string>, const InstanceOptions&) {
  return std::unique_ptr<InstanceListener>(std::make_unique<NoListener>());
}

}  // namespace tavro::clientui
