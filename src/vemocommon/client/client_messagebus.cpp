// The client's side of its messagebus.
#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::client {

Messagebus& ServiceClient::messagebus() { return *impl_->messagebus; }

bool ServiceClient::messagebus_connected() const { return impl_->messagebus->connected(); }

void ServiceClient::connect(bool connect_messagebus) {
  connect();
  if (connect_messagebus) this->connect_messagebus();
}

void ServiceClient::assert_messagebus_connected() {
  if (!messagebus_available())
    throw RuntimeError("Messagebus not available (connected to: " + server_name() + ")");
  std::lock_guard guard(impl_->messagebus_connect_lock);
  if (!impl_->messagebus->connected()) impl_->messagebus->connect();
}

Messagebus& ServiceClient::connect_messagebus() {
  assert_messagebus_connected();
  return *impl_->messagebus;
}

void ServiceClient::disconnect_messagebus() { impl_->messagebus->disconnect(); }

}  // namespace vemocommon::client
