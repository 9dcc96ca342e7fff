// A test program that fails names the versions of the system packages whose behaviour its tests
// depend on (a browser's prompts and input handling, a driver's allocations, an encoder's output),
// so that a failure that comes with a newer package than the tests were written against says so.
//
//   testsupport::NamePackagesOnFailure({"chromium"});   // once per program; repeats add names
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace testsupport {

// The installed version of a Debian package, or "not installed".
inline std::string InstalledPackageVersion(const std::string& package) {
  for (char c : package) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+';
    if (!plain) return "(not a package name)";
  }
  const std::string command = "dpkg-query -W -f '${Version}' " + package + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "unknown";
  std::string version;
  char buffer[256];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) version.append(buffer, n);
  return version.empty() ? "not installed" : version;
}

class PackageVersionsOnFailure : public ::testing::EmptyTestEventListener {
 public:
  static PackageVersionsOnFailure& Get() {
    static PackageVersionsOnFailure* instance = [] {
      auto* listener = new PackageVersionsOnFailure;
      ::testing::UnitTest::GetInstance()->listeners().Append(listener);  // gtest owns it
      return listener;
    }();
    return *instance;
  }
  void Add(std::initializer_list<const char*> packages) { packages_.insert(packages.begin(), packages.end()); }

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Passed() || packages_.empty()) return;
    std::cerr << "These tests depend on the behaviour of system packages; installed here:";
    for (const std::string& package : packages_) std::cerr << "\n  " << package << " " << InstalledPackageVersion(package);
    std::cerr << std::endl;
  }

 private:
  std::set<std::string> packages_;
};

inline void NamePackagesOnFailure(std::initializer_list<const char*> packages) {
  PackageVersionsOnFailure::Get().Add(packages);
}

}  // namespace testsupport
