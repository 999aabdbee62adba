#include "shell/startup.h"

#include <boost/asio.hpp>

namespace orv {

std::vector<std::string> lan_ips() {
  namespace asio = boost::asio;
  std::vector<std::string> found;
  asio::io_context ioc;
  boost::system::error_code ec;
  {
    // Connecting a datagram socket sends nothing; it only makes the system
    // pick the interface that would reach the local network.
    asio::ip::udp::socket s(ioc);
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.connect({asio::ip::make_address_v4("10.255.255.255"), 1}, ec);
    if (!ec) {
      auto ep = s.local_endpoint(ec);
      if (!ec) found.push_back(ep.address().to_string());
    }
  }
  std::string host = asio::ip::host_name(ec);
  if (!ec) {
    asio::ip::tcp::resolver r(ioc);
    auto results = r.resolve(asio::ip::tcp::v4(), host, "", ec);
    if (!ec)
      for (const auto& e : results) found.push_back(e.endpoint().address().to_string());
  }
  return usable_addresses(std::move(found));
}

}  // namespace orv
