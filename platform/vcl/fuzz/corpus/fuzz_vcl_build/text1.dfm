object Form1: TForm1
  Left = 10
  Caption = 'A'#13#10'b' +
    'c'
  Font.Style = [fsBold]
  object L: TLabel
    Items.Strings = (
      'x'
      'y')
    Data = {0A0B}
    Cols = <
      item
        Width = 3
      end>
    F = 1.5e3s
  end
end
