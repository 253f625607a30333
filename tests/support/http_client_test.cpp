#include "support/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(HttpFetch, RefusesAnythingButHttpsBeforeConnecting) {
    // Nothing listens on these; the refusal must come from the protocol rule, not the network.
    for (const char* url : {"http://127.0.0.1:9/install.sh", "ftp://127.0.0.1:9/install.sh", "file:///etc/hostname"}) {
        auto r = quor::http::fetch(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_THAT(r.error(), ::testing::HasSubstr("Protocol")) << url;
    }
}

}  // namespace
