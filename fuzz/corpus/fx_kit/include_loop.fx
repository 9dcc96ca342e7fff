#include "loop.fxh"
float4 PS(float4 p : SV_Position) : SV_Target { return 1; }
