#include "vantor/api/cpu_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zelta::vantor::api {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZELTA_TESTS_DIR) + "/unit/vantor/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Recorded 64-bit ARM hosts, which write no "model name" line.
TEST(ProcessorName, ArmHostsFromImplementerAndPart) {
  EXPECT_EQ(processorName(fixture("cpuinfo-arm64-neoverse-n1.txt"), "aarch64"), "ARM Neoverse-N1");
  // The board's own lines after the blocks name the board, not the processor.
  EXPECT_EQ(processorName(fixture("cpuinfo-arm64-raspberry-pi-4.txt"), "aarch64"),
            "ARM Cortex-A72");
}

TEST(ProcessorName, OtherLayouts) {
  const struct {
    const char* text;
    const char* machine;
    const char* want;
  } cases[] = {
      // x86: the first processor's model name, even where a later one differs.
      {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
       "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\nprocessor\t: 1\n"
       "model name\t: Other\n",
       "x86_64", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"},
      // ARM codes beyond the table, or with the part missing.
      {"processor\t: 0\nCPU implementer\t: 0x48\nCPU part\t: 0xd01\n", "aarch64",
       "HiSilicon Kunpeng-920"},
      {"processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xfff\n", "aarch64", "ARM part 0xfff"},
      {"processor\t: 0\nCPU implementer\t: 0x99\nCPU part\t: 0x001\n", "aarch64",
       "CPU implementer 0x99 part 0x001"},
      {"processor\t: 0\nCPU implementer\t: 0xc0\n", "aarch64", "Ampere"},
      // 32-bit ARM, PowerPC, RISC-V, MIPS.
      {"Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 1.00\n"
       "Hardware\t: Freescale i.MX6\n",
       "armv7l", "ARMv7 Processor rev 10 (v7l)"},
      {"processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\nclock\t\t: 2166.000000MHz\n",
       "ppc64le", "POWER9 (raw), altivec supported"},
      {"processor\t: 0\nhart\t\t: 1\nisa\t\t: rv64imafdc\nmmu\t\t: sv39\nuarch\t\t: "
       "sifive,u74-mc\n",
       "riscv64", "sifive,u74-mc"},
      {"system type\t\t: MT7621\nprocessor\t\t: 0\ncpu model\t\t: MIPS 1004Kc V2.15\n", "mips",
       "MIPS 1004Kc V2.15"},
      // Nothing that names it: the machine type; nothing at all: empty.
      {"processor\t: 0\nBogoMIPS\t: 2.00\n", "s390x", "s390x"},
      {"", "", ""},
      {"model name\t:\n", "aarch64", "aarch64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(processorName(c.text, c.machine), c.want) << c.text;
}

}  // namespace
}  // namespace zelta::vantor::api
