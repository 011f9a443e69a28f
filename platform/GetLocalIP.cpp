/*
 * Resolves the machine's own host name and turns the IPv4 results into text, in the order the
 * resolver returns them.
 */
#include "platform/GetLocalIP.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

QString GetLocalIP(const QString& separador) {
  // The zero fill and the spare last byte keep a truncated name terminated.
  char nome[256] = {};
  if (gethostname(nome, sizeof(nome) - 1) != 0) return {};

  addrinfo dica{};
  dica.ai_family = AF_INET;
  // Asking for one socket type keeps an address from being listed once per type.
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  if (getaddrinfo(nome, nullptr, &dica, &lista) != 0 || !lista) return {};

  QString resultado;
  for (addrinfo* p = lista; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    char texto[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, texto, sizeof(texto))) continue;
    if (!resultado.isEmpty()) resultado += QStringLiteral(",");
    resultado += QString::fromLatin1(texto);
    if (separador.isEmpty()) break;
  }
  freeaddrinfo(lista);
  return resultado;
}
