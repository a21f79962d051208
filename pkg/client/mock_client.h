// MockClient is a gmock double of the driver client, for tests of code that
// calls the driver (the volume modifier, start-up). Include it only in tests.
#pragma once

#include <string>

#include <gmock/gmock.h>

#include "pkg/client/csi_client.h"

namespace corvane::client {

class MockClient : public Client {
 public:
  MOCK_METHOD(void, CloseConnection, (), (override));
  MOCK_METHOD(base::Error, GetDriverName, (const base::Context& ctx, std::string* name),
              (override));
  MOCK_METHOD(base::Error, Modify,
              (const base::Context& ctx, const std::string& volume_id, const StringMap& params,
               const StringMap& req_context),
              (override));
  MOCK_METHOD(base::Error, SupportsVolumeModification, (const base::Context& ctx), (override));
};

}  // namespace corvane::client
