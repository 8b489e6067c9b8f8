#include "service_core/start_core.h"

#include <fmt/format.h>

#include "service_core/core_link.h"

namespace hoplark::host {

asio::awaitable<Result<std::shared_ptr<ServiceCore>>> start_core(link::LinkBinder binder, link::HostKey key,
                                                                 CoreStart in) {
  // The binder stays in this frame while its task runs: the task may read
  // what the binder holds. Named, not a temporary: g++ 12 frees a temporary
  // made inside co_await twice.
  auto bind = binder(std::move(key));
  auto link = co_await std::move(bind);
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto bound = core_link(std::move(*link));
  in.log(fmt::format("endpoint id {}", short_id(bound->endpoint_id_text())));

  auto phones = std::make_shared<PhoneBook>(std::move(in.records), in.log, in.owner);
  CoreConfig config;
  config.name = std::move(in.pc_name);
  auto core = ServiceCore::create(std::move(bound), phones, config, std::move(in.engine_factory), in.log);
  core->set_status_listener(in.listener(core));
  core->start();
  co_return core;
}

}  // namespace hoplark::host
