/*
 * Adapts a CoreHost to the control core's RunningCore view. Most calls forward to the host's phone
 * core, status watch or log, and the console comes from the function given at creation. The
 * keep-reachable setting is read and written under the host's settings lock.
 */
#include "service/core_host_control.h"

namespace hoplark::host {

namespace {

class CoreHostControl final : public RunningCore {
 public:
  CoreHostControl(std::shared_ptr<CoreHost> host, std::function<ConsoleSession()> console)
      : host_(std::move(host)), console_(std::move(console)) {}

  std::string own_image_path() const override { return host_->image_path; }
  // The console function is called on each read, so the answer reflects the moment of the call.
  ConsoleSession console() const override { return console_(); }
  LogSink log() const override { return host_->log; }
  MonoTime now() const override { return host_->core->clock().mono_now(); }
  StatusSnapshot status() override { return host_->core->status(); }
  Result<wire::OfferCopy> start_pairing(std::string asker) override {
    return host_->core->start_pairing(std::move(asker));
  }
  void cancel_pairing() override { host_->core->cancel_pairing(); }
  void disconnect() override { host_->core->disconnect(); }
  IoResult<void> remove_phone(std::string_view id) override { return host_->core->remove_phone(id); }
  std::vector<Phone> phones() override { return host_->core->phones().list(); }
  bool keep_reachable() override {
    std::lock_guard lock(host_->settings_mu);
    return host_->settings.keep_reachable;
  }
  // The value and its write to the store happen under one lock, and two calls write in the order
  // they change it. The store's error is returned while the new value stays in memory.
  IoResult<void> set_keep_reachable(bool on) override {
    std::lock_guard lock(host_->settings_mu);
    host_->settings.keep_reachable = on;
    return write_settings(host_->settings_store, host_->settings);
  }
  void touch_status() override { host_->status->touch(); }
  WatchReceiver<StatusSnapshot> subscribe_status() override { return host_->status->subscribe(); }

 private:
  std::shared_ptr<CoreHost> host_;
  std::function<ConsoleSession()> console_;
};

}  // namespace

std::shared_ptr<RunningCore> running_core_of(std::shared_ptr<CoreHost> host, std::function<ConsoleSession()> console) {
  return std::make_shared<CoreHostControl>(std::move(host), std::move(console));
}

}  // namespace hoplark::host
