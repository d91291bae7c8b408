import math,sys,re
c2=1.4388e-2
def P(l,T):
    l*=1e-9; return 1.0/(l**5*(math.exp(c2/(l*T))-1))
LG=540.0; D=6500.0
def f(l,T): return (P(l,T)/P(l,D))/(P(LG,T)/P(LG,D))
def solve_l(ratio,T=2800.0):
    # f(l,T) monotone in l; find l with f=ratio
    lo,hi=380.0,800.0
    flo=f(lo,T)-ratio
    for _ in range(200):
        m=(lo+hi)/2; fm=f(m,T)-ratio
        if (fm>0)==(flo>0): lo,flo=m,fm
        else: hi=m
    return (lo+hi)/2
need={}
for line in open(sys.argv[1]):
    p=line.split()
    s,T,pre=p[0],float(p[1]),int(p[2])
    m=re.search(r'need RG ([\d.]+) BG ([\d.]+)',line)
    need[(s,pre)]=(T,float(m.group(1)),float(m.group(2)))
for s in ['ov7660','ov7670','ov7725','ov9650','po1030','s5k4aafx','s5k83afx','s5k4b1fx04','soc360']:
    _,dR,dB=need[(s,1)]; _,tR,tB=need[(s,2)]; TF,fR,fB=need[(s,3)]
    lR=solve_l(tR/dR); lB=solve_l(tB/dB)
    # fluorescent: find T with (dR f(lR,T))/(dB f(lB,T)) = fR/fB
    target=fR/fB
    best=None
    for T in [1500+i for i in range(0,13500)]:
        r=(dR*f(lR,T))/(dB*f(lB,T))
        e=abs(math.log(r/target))
        if best is None or e<best[0]: best=(e,T)
    T=best[1]; g=dR*f(lR,T)/fR-1; gB=dB*f(lB,T)/fB-1
    print(f"{s:11s} ch R {dR:.4f} B {dB:.4f}  lambda R {lR:.1f} B {lB:.1f}  fluorescent: {T} K green excess {g:+.3f} ({gB:+.3f}) fit err {best[0]:.4f}")
