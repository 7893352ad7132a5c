module en.bench/fcgi_go

go 1.19
