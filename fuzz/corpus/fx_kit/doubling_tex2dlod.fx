// doubling_tex2dlod.fx: near or past the kit's depth and length limits
texture t; sampler s { Texture = t; };
void VS(in uint id : SV_VertexID, out float4 p : SV_Position) { p = 0; }
float4 PS(float4 p : SV_Position) : SV_Target { return tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, tex2Dlod(s, p)))))))))))))))))))))))); }
technique T { pass { VertexShader = VS; PixelShader = PS; } }
