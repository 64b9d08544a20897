#pragma once
// What the client's tests against the stand-in share: a fresh stand-in state per test and a
// few short ways to send.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/http/HttpClient.h"
#include "tests/support/StandIn.h"

namespace Veridane::Testing {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { standIn.Reset(); }

    static Http::HttpRequest Get(std::string url) {
        Http::HttpRequest request;
        request.Url = std::move(url);
        return request;
    }

    static Http::HttpRequest Post(std::string url, std::string body) {
        Http::HttpRequest request;
        request.Method = "POST";
        request.Url = std::move(url);
        request.Body = std::move(body);
        request.Headers.Add("Content-Type", "application/json; charset=utf-8");
        return request;
    }

    static double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

    StandIn& standIn = StandIn::Get();
};

}  // namespace Veridane::Testing
