// A small OpenID Connect issuer for the tests: discovery document, key set,
// and token minting with npm jose. Prints "PORT <n>" once listening.
//   GET /.well-known/openid-configuration, GET /keys (counted)
//   GET /mint?kid=k1|k2|none&claims=<base64url JSON>  -> compact token
//   GET /rotate -> publishes the second key (k2)
//   GET /stats  -> {"fetches": n}
//   GET /quit   -> exits
// Exits by itself after 120 s.
const http = require('http');
const jose = require('jose');

(async () => {
  const k1 = await jose.generateKeyPair('RS256');
  const k2 = await jose.generateKeyPair('ES256');
  const jwk1 = { ...(await jose.exportJWK(k1.publicKey)), kid: 'k1', alg: 'RS256', use: 'sig' };
  const jwk2 = { ...(await jose.exportJWK(k2.publicKey)), kid: 'k2', alg: 'ES256', use: 'sig' };
  let rotated = false;
  let fetches = 0;
  let base = '';
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, base);
    const json = (o) => { res.setHeader('content-type', 'application/json'); res.end(JSON.stringify(o)); };
    try {
      switch (url.pathname) {
        case '/.well-known/openid-configuration':
          return json({ issuer: base, jwks_uri: base + '/keys', id_token_signing_alg_values_supported: ['RS256', 'ES256'] });
        case '/keys':
          fetches++;
          return json({ keys: rotated ? [jwk1, jwk2] : [jwk1] });
        case '/rotate':
          rotated = true;
          return json({ ok: true });
        case '/stats':
          return json({ fetches });
        case '/mint': {
          const kid = url.searchParams.get('kid') || 'k1';
          const claims = JSON.parse(Buffer.from(url.searchParams.get('claims') || 'e30', 'base64url').toString());
          const key = kid === 'k2' ? k2 : k1;
          const header = { alg: kid === 'k2' ? 'ES256' : 'RS256' };
          if (kid !== 'none') header.kid = kid;
          res.end(await new jose.SignJWT(claims).setProtectedHeader(header).sign(key.privateKey));
          return;
        }
        case '/quit':
          res.end('bye');
          server.close();
          setImmediate(() => process.exit(0));
          return;
        default:
          res.statusCode = 404;
          res.end('not found');
      }
    } catch (e) {
      res.statusCode = 500;
      res.end(String(e));
    }
  });
  server.listen(0, '127.0.0.1', () => {
    base = 'http://127.0.0.1:' + server.address().port;
    process.stdout.write('PORT ' + server.address().port + '\n');
  });
  setTimeout(() => process.exit(0), 120000).unref();
})().catch((e) => { console.error(e); process.exit(1); });
