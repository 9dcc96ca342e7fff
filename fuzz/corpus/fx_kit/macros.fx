#define F(a, b) a##b
#if defined(F) && (1 << 2) > 3
F(x, y)
#elif 0
#error no
#endif
#define S(x) #x
S(q "r")
