/*
 * Adapts the bound link and its phone connections to the CoreLink and CoreConnection interfaces
 * the phone core uses. Connection forwards reads, writes and closes to the link's PhoneConnection
 * and turns the path's transport address into text with address_text. LinkAdapter wraps each
 * connection the link hands out and gives null once the link gives none. It computes the endpoint
 * id text once, at construction.
 */
#include "service_core/core_link.h"

#include <fmt/format.h>

namespace hoplark::host {

std::string address_text(const link::TransportAddress& address) {
  switch (address.kind) {
    case link::TransportAddress::Kind::Ip: {
      auto ip = address.ip.address();
      if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.ip.port());
      return fmt::format("{}:{}", ip.to_string(), address.ip.port());
    }
    case link::TransportAddress::Kind::Relay:
      return address.relay ? address.relay->text() : std::string("relay");
    case link::TransportAddress::Kind::Other:
      return address.other;
  }
  // Reached only when kind holds a value outside the three listed kinds.
  return address.other;
}

namespace {

class Connection final : public CoreConnection {
 public:
  explicit Connection(std::shared_ptr<link::PhoneConnection> conn) : conn_(std::move(conn)) {}
  std::string remote_id() const override { return conn_->remote_id; }
  asio::awaitable<Result<WipingBytes>> read(std::size_t max) override { co_return co_await conn_->read(max); }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await conn_->write_all(bytes);
  }
  asio::awaitable<void> close(std::string_view reason) override {
    std::string text(reason);
    co_await conn_->close(std::move(text));
  }
  void close_now(std::string_view reason) override { conn_->close_now(reason); }
  std::optional<ConnectionPath> path() const override {
    auto p = conn_->path();
    if (!p) return std::nullopt;
    // Only the address is turned into text; rtt and relayed are passed through unchanged.
    return ConnectionPath{address_text(p->address), p->rtt_ms, p->relayed};
  }

 private:
  std::shared_ptr<link::PhoneConnection> conn_;
};

class LinkAdapter final : public CoreLink {
 public:
  // id_ is built from link_ in the initializer list; this works because link_ is declared before
  // id_, so reordering the fields would read an unbuilt link.
  explicit LinkAdapter(link::Link link) : link_(std::move(link)), id_(key_text(link_.endpoint_id())) {}
  std::string endpoint_id_text() const override { return id_; }
  asio::awaitable<std::shared_ptr<CoreConnection>> next_connection() override {
    auto conn = co_await link_.next_connection();
    // A null connection from the link ends the caller's accept loop, so it is passed on as null
    // rather than wrapped.
    if (!conn) co_return nullptr;
    co_return core_connection(std::move(conn));
  }
  asio::awaitable<void> close() override { co_await link_.close(); }

 private:
  link::Link link_;
  std::string id_;
};

}  // namespace

std::shared_ptr<CoreConnection> core_connection(std::shared_ptr<link::PhoneConnection> conn) {
  return std::make_shared<Connection>(std::move(conn));
}

std::shared_ptr<CoreLink> core_link(link::Link link) {
  return std::make_shared<LinkAdapter>(std::move(link));
}

}  // namespace hoplark::host
