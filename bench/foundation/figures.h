// The figures of bench_foundation, one function per group.
#pragma once

namespace bench {

void PingFigures(int rounds);
void BodyFigures(int rounds);
void IdleFigures(int rounds, const char* self);
void ChanFigures(int rounds);
void PeerFigures(int rounds);
// The child side of IdleFigures: serves on path until stdin closes.
int HoldConnections(const char* kind, const char* path);

}  // namespace bench
