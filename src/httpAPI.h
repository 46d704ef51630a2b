#pragma once
/*
 * The HTTP API server on TCP port 32322. The main loop keeps one on its stack:
 * Init starts serving on the server's own threads, destruction stops it.
 */

class APIServer {
public:
    APIServer();
    ~APIServer();

    void Init();
};
