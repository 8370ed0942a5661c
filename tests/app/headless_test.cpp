// The endpoint configurations that local mode serves.
#include <gtest/gtest.h>

#include "headless.hpp"

namespace vorlent::app::headless {
namespace {

TEST(LocalConfig, TcpEndpointFromTheCommandLine) {
  ServeArgs args;
  args.port = 0;
  args.format = "dicom";
  auto cfg = local_endpoint_config(args);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->id, "local-0");
  EXPECT_EQ(cfg->name, "Local endpoint");
  EXPECT_EQ(cfg->receiving_tcp_server_port, 0);
  EXPECT_EQ(cfg->tcp_nodelay, "enabled");
  EXPECT_TRUE(cfg->is_dicom());  // local DICOM node
  EXPECT_FALSE(cfg->always_open_connection);
}

TEST(LocalConfig, SerialEndpointIgnoresThePortAndIsNeverDicom) {
  ServeArgs args;
  args.port = 7000;
  args.baud = 19200;
  args.format = "dicom";
  auto cfg = local_serial_endpoint_config(args, "/dev/ttyUSB0");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->id, "local-serial");
  EXPECT_EQ(cfg->receiving_tcp_server_port, 0);
  EXPECT_TRUE(cfg->is_serial());
  EXPECT_FALSE(cfg->is_dicom());
  EXPECT_TRUE(cfg->always_open_connection);
  const auto serial = cfg->serial_settings();
  EXPECT_EQ(serial.path, "/dev/ttyUSB0");
  EXPECT_EQ(serial.baud_rate, 19200U);
}

}  // namespace
}  // namespace vorlent::app::headless
